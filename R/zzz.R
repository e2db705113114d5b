# What happens when the package is loaded: the parsnip engine "velmora" and
# the mlr3 learners "classif.velmora" and "regr.velmora" are registered as
# soon as parsnip or mlr3 is loaded, now if it already is, or later through
# a hook on its loading.

.onLoad <- function(libname, pkgname) {
  setHook(packageEvent("parsnip", "onLoad"), function(...) {
    try_register(register_parsnip_engine,
                 "Velmora could not register its parsnip engine: %s")
  })
  if (isNamespaceLoaded("parsnip")) {
    try_register(register_parsnip_engine,
                 "Velmora could not register its parsnip engine: %s")
  }
  setHook(packageEvent("mlr3", "onLoad"), function(...) {
    try_register(register_mlr3_learners,
                 "Velmora could not register its mlr3 learners: %s")
  })
  if (isNamespaceLoaded("mlr3")) {
    try_register(register_mlr3_learners,
                 "Velmora could not register its mlr3 learners: %s")
  }
  invisible()
}

.onUnload <- function(libpath) {
  try(unregister_mlr3_learners(), silent = TRUE)
  invisible()
}

# A failure to register (a parsnip or mlr3 whose interface has changed) must
# not stop Velmora from loading: it becomes a warning.
try_register <- function(register, message) {
  tryCatch(register(), error = function(e) {
    warning(sprintf(message, conditionMessage(e)), call. = FALSE)
    invisible(FALSE)
  })
}
