# The installed shared library offers R exactly the three entry points: no
# other symbol of the package's own is exported, and nothing is registered.

entry_points <- c("Velmora_Orvik_predict_spMatrix",
                  "Velmora_Orvik_train_spMatrix",
                  "Velmora_Orvik_validate_spMatrix")

velmora_dll_path <- function() {
  getLoadedDLLs()[["Velmora"]][["path"]]
}

# Symbols that are not the package's own: weak or unique instantiations of
# the C++ standard library's templates (mangled names in namespace std or
# __gnu_cxx, their typeinfo, vtables and guard variables), and the markers
# that the linker itself defines.
not_own <- function(type, name) {
  std_name <- grepl(paste0("^_Z(T[ISV]|GV)?Z?N?K?",
                           "(St|Ss|Sa|Sb|Si|So|Sd|9__gnu_cxx)"), name)
  weak <- type %in% c("W", "w", "V", "v", "u")
  linker <- name %in% c("_init", "_fini", "_edata", "_end", "__bss_start",
                        "__bss_start__", "__bss_end__", "_bss_end__",
                        "__end__", "__data_start")
  (std_name & weak) | linker
}

test_that("the dynamic symbol table holds exactly the three entry points", {
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  path <- velmora_dll_path()
  expect_true(file.exists(path))
  lines <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(path)),
                                    stdout = TRUE, stderr = FALSE))
  skip_if(!is.null(attr(lines, "status")), "nm could not read the library")
  fields <- strsplit(trimws(lines), "[[:space:]]+")
  fields <- fields[lengths(fields) >= 2]
  type <- vapply(fields, function(f) f[length(f) - 1], character(1))
  name <- vapply(fields, function(f) f[length(f)], character(1))
  own <- name[!not_own(type, name)]
  expect_setequal(own, entry_points)
  expect_identical(type[match(entry_points, name)], rep("T", 3))
})

test_that("the filter of foreign symbols keeps everything else", {
  type <- c("W", "W", "W", "u", "W", "T", "T", "W", "T", "B", "W")
  name <- c("_ZNSt6vectorIdSaIdEED2Ev", "_ZNKSt5ctypeIcE8do_widenEc",
            "_ZStplIcSt11char_traitsIcESaIcEE", "_ZZNSt8__detail4digitsE",
            "_ZNSs4_Rep10_M_disposeERKSaIcE", "_ZNSt6vectorIdSaIdEED2Ev",
            "Velmora_helper", "_ZN7velmora6weightsEv", "_ZN4Rcpp4stopEv",
            "_edata", "_ZTISt9exception")
  expect_identical(not_own(type, name),
                   c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE,
                     TRUE, TRUE))
})

test_that("nothing is registered: R finds the entry points by name", {
  info <- getDLLRegisteredRoutines(getLoadedDLLs()[["Velmora"]])
  expect_identical(sum(vapply(info, length, integer(1))), 0L)
  for (e in entry_points) {
    expect_true(is.loaded(e, PACKAGE = "Velmora"), info = e)
  }
  for (hidden in c("Orvik_predict_spMatrix", "Orvik_train_spMatrix",
                   "Orvik_validate_spMatrix", "PredTransform", "Weight_Update"))
    expect_false(is.loaded(hidden, PACKAGE = "Velmora"), info = hidden)
})
