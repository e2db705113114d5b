# The only .Call sites of the package: one thin wrapper per compiled entry
# point, used by the package and by its tests. The core takes features in
# rows and samples in columns (see design.R).

native_predict <- function(xt, w, family) {
  .Call("Velmora_Orvik_predict_spMatrix", xt, w, family, PACKAGE = "Velmora")
}

native_train <- function(xt, y, family, params, epoch, verbose) {
  .Call("Velmora_Orvik_train_spMatrix", xt, y, family, params, epoch, verbose,
        PACKAGE = "Velmora")
}

native_validate <- function(xt, y, family, params, epoch, val_xt, val_y,
                            eval, verbose) {
  .Call("Velmora_Orvik_validate_spMatrix", xt, y, family, params, epoch,
        val_xt, val_y, eval, verbose, PACKAGE = "Velmora")
}
