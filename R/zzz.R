# What happens when the package is loaded: the parsnip engine "velmora" is
# registered as soon as parsnip is loaded, now if it already is, or later
# through a hook on parsnip's loading.

.onLoad <- function(libname, pkgname) {
  setHook(packageEvent("parsnip", "onLoad"), function(...) {
    try_register_parsnip_engine()
  })
  if (isNamespaceLoaded("parsnip")) try_register_parsnip_engine()
  invisible()
}

# A failure to register (a parsnip whose interface has changed) must not
# stop Velmora from loading: it becomes a warning.
try_register_parsnip_engine <- function() {
  tryCatch(register_parsnip_engine(), error = function(e) {
    warning(sprintf("Velmora could not register its parsnip engine: %s",
                    conditionMessage(e)), call. = FALSE)
    invisible(FALSE)
  })
}
