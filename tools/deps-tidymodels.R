# Installs the tidymodels packages that the parsnip engine's tests and the
# tidymodels vignette use, and the mlr3 packages that the mlr3 learners'
# tests and vignette use, from CRAN, into the project's own library (the
# first argument, `.rlib` by default), never into the system library.
#
# Debian ships older versions of much of the stack (rlang, vctrs, cli, ...),
# so a package already installed is kept only when its version satisfies
# every requirement of the packages to be installed; the others are
# installed in their current CRAN version next to (and ahead of) Debian's.
# Run again, it installs nothing when the library is complete.
#
# Environment: VELMORA_NCPUS, the parallel installs (default: the cores).
args <- commandArgs(TRUE)
lib <- if (length(args)) args[[1L]] else ".rlib"
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
lib <- normalizePath(lib)
.libPaths(c(lib, .libPaths()))

wanted <- c("parsnip", "recipes", "workflows", "tune", "dials", "yardstick",
            "rsample", "hardhat",
            # the mlr3 learners' tests and vignette (glmnet for the
            # benchmark against mlr3learners' cv_glmnet)
            "mlr3", "mlr3learners", "paradox", "R6", "lgr", "glmnet")
ncpus <- as.integer(Sys.getenv("VELMORA_NCPUS", parallel::detectCores()))
if (is.na(ncpus) || ncpus < 1L) ncpus <- 1L

fields <- c("Depends", "Imports", "LinkingTo")
base <- rownames(utils::installed.packages(priority = "base"))

# The installed version of a package across the library path, or NA.
installed_version <- function(pkg) {
  for (l in .libPaths()) {
    d <- file.path(l, pkg, "DESCRIPTION")
    if (file.exists(d)) return(package_version(read.dcf(d, "Version")[1L]))
  }
  NA
}

# Is the installed version of `pkg` good enough for every requirement made of
# it by the packages in `from` (CRAN's versions of them)?
satisfied <- function(pkg, reqs) {
  have <- installed_version(pkg)
  if (identical(have, NA)) return(FALSE)
  for (r in reqs) {
    if (is.null(r$op)) next
    if (!do.call(r$op, list(have, r$version))) return(FALSE)
  }
  TRUE
}

# Requirements (name, operator, version) of one package's CRAN entry.
requirements <- function(pkg, db) {
  out <- list()
  for (f in fields) {
    txt <- db[pkg, f]
    if (is.na(txt)) next
    for (item in strsplit(gsub("\\s+", " ", txt), ",")[[1L]]) {
      item <- trimws(item)
      if (!nzchar(item)) next
      m <- regmatches(item, regexec("^([A-Za-z0-9.]+) ?(\\(([<>=]+) ?([^)]+)\\))?$",
                                    item))[[1L]]
      if (!length(m)) next
      out[[length(out) + 1L]] <- list(
        name = m[2L], op = if (nzchar(m[4L])) m[4L],
        version = if (nzchar(m[5L])) package_version(m[5L]))
    }
  }
  out
}

db <- utils::available.packages()
todo <- wanted[!vapply(wanted, function(p) !identical(installed_version(p), NA),
                       logical(1))]
# Versions the stack needs that CRAN's entries do not state: mlr3measures
# calls checkmate's assert_permutation(), new in checkmate 2.2.0.
floors <- list(checkmate = "2.2.0")
for (p in names(floors)) {
  floor <- list(list(op = ">=", version = package_version(floors[[p]])))
  if (!satisfied(p, floor)) todo <- union(todo, p)
}
# Grow the set to install until every requirement of its members is met
# by an installed package or by another member.
repeat {
  reqs <- list()
  for (p in todo) {
    for (r in requirements(p, db)) {
      if (r$name == "R" || r$name %in% base) next
      reqs[[r$name]] <- c(reqs[[r$name]], list(r))
    }
  }
  more <- setdiff(names(reqs), todo)
  more <- more[!vapply(more, function(p) satisfied(p, reqs[[p]]), logical(1))]
  if (!length(more)) break
  unknown <- setdiff(more, rownames(db))
  if (length(unknown)) {
    stop(sprintf("CRAN has no version of %s for this R (%s) that the stack can use.",
                 paste(unknown, collapse = ", "), getRversion()), call. = FALSE)
  }
  todo <- c(todo, more)
}

if (!length(todo)) {
  cat(sprintf("deps-tidymodels: complete in %s\n", lib))
  quit(status = 0)
}
cat(sprintf("deps-tidymodels: installing %d package(s) into %s with %d core(s): %s\n",
            length(todo), lib, ncpus, paste(sort(todo), collapse = " ")))
start <- Sys.time()
utils::install.packages(todo, lib = lib, dependencies = FALSE, Ncpus = ncpus,
                        quiet = TRUE)
secs <- as.numeric(difftime(Sys.time(), start, units = "secs"))
missing <- todo[!vapply(todo, function(p) {
  file.exists(file.path(lib, p, "DESCRIPTION"))
}, logical(1))]
if (length(missing)) {
  stop(sprintf("deps-tidymodels: could not install %s", paste(missing, collapse = ", ")),
       call. = FALSE)
}
cat(sprintf("deps-tidymodels: %d package(s) installed in %.0f s\n",
            length(todo), secs))
