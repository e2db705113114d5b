// Fixed failure texts of the compiled core: tests match them whole, so they
// live in one place.
#ifndef VELMORA_MESSAGES_H
#define VELMORA_MESSAGES_H

namespace velmora {
namespace msg {

// conversions of the entry layer
constexpr const char* expecting_string = "expecting a string";
constexpr const char* expecting_single = "expecting a single value";
constexpr const char* not_compatible = "not compatible with requested type";
constexpr const char* as_list_failed = "could not convert using R function : as.list";
constexpr const char* not_function = "cannot convert to function";
constexpr const char* not_s4 = "not an S4 object";
constexpr const char* no_such_slot = "no such slot";
constexpr const char* unknown_exception = "c++ exception (unknown reason)";

// model
constexpr const char* index_out_of_bounds = "index out of bounds";
constexpr const char* mask_size =
    "logical subsetting requires vectors of identical size";
constexpr const char* mask_na = "can't subset using a logical vector with NAs";
constexpr const char* matmul = "matrix multiplication";
constexpr const char* incompatible_dims = ": incompatible matrix dimensions: ";
constexpr const char* monitor_exists =
    "ERROR: there is already an InterruptableProgressMonitor instance defined";
constexpr const char* start_message = "Model Computing:";

// the choice of the vector path (followed by the value asked for and a quote)
constexpr const char* kernel_unknown =
    "VELMORA_KERNEL must be \"auto\", \"scalar\", \"avx2\" or \"avx512\", not \"";
constexpr const char* kernel_unsupported =
    "VELMORA_KERNEL names a path that this CPU can't run: \"";

}  // namespace msg
}  // namespace velmora

#endif
