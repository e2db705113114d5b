# Checks the built pkgdown site as a person would see it: serves it on
# 127.0.0.1, loads the main pages in headless Chromium (Debian's chromium)
# and fails on any console message, any request that the server could not
# answer (a broken image, script or style sheet), and any link within the
# site that points to a missing page or anchor. Screenshots of the pages are
# written for a person to look at.
#
#   Rscript tools/site-check.R [site directory, default docs] [output, default site-check]
#
# Environment: VELMORA_CHROMIUM (the browser, default chromium),
# VELMORA_SITE_PORT (default 8791).
args <- commandArgs(TRUE)
site <- normalizePath(if (length(args) >= 1L) args[[1L]] else "docs",
                      mustWork = TRUE)
out <- if (length(args) >= 2L) args[[2L]] else "site-check"
unlink(out, recursive = TRUE)
dir.create(out, recursive = TRUE)
out <- normalizePath(out)
browser <- Sys.getenv("VELMORA_CHROMIUM", "chromium")
port <- as.integer(Sys.getenv("VELMORA_SITE_PORT", "8791"))

# The pages every site has, then every article that was built (an article
# that another change adds is checked as soon as it is there).
pages <- c(home = "index.html", reference = "reference/index.html",
           velmora = "reference/velmora.html",
           articles = "articles/index.html",
           getting_started = "articles/getting-started.html",
           speed = "articles/speed.html", quality = "articles/quality.html",
           hashing = "articles/hashing.html", cluster = "articles/cluster.html",
           tidymodels = "articles/tidymodels.html", news = "news/index.html",
           benchmarks = "bench/index.html")
built <- list.files(file.path(site, "articles"), "[.]html$")
built <- setdiff(file.path("articles", built), pages)
names(built) <- gsub("[^a-z0-9]+", "_", tolower(sub("[.]html$", "", basename(built))))
pages <- c(pages, built)
# the height of each screenshot: the home page down to its table of ratios,
# the articles of measurements down past their first figures and tables
heights <- c(home = 3400L, speed = 3400L, quality = 3400L, hashing = 2400L,
             cluster = 2400L)
problems <- character()
problem <- function(...) problems <<- c(problems, sprintf(...))

missing_pages <- pages[!file.exists(file.path(site, pages))]
if (length(missing_pages)) {
  stop(sprintf("site-check: %s not in %s", paste(missing_pages, collapse = ", "),
               site), call. = FALSE)
}

# ---- links and anchors within the site, read from every page ----------------

html_files <- list.files(site, "[.]html$", recursive = TRUE)
ids_of <- local({
  cache <- list()
  function(file) {
    if (is.null(cache[[file]])) {
      txt <- paste(readLines(file, warn = FALSE), collapse = "\n")
      m <- regmatches(txt, gregexpr("\\bid=\"[^\"]+\"", txt))[[1L]]
      cache[[file]] <<- c("", sub("^id=\"(.*)\"$", "\\1", m))
    }
    cache[[file]]
  }
})
n_links <- 0L
for (f in html_files) {
  path <- file.path(site, f)
  txt <- paste(readLines(path, warn = FALSE), collapse = "\n")
  refs <- regmatches(txt, gregexpr("\\b(href|src)=\"[^\"]*\"", txt))[[1L]]
  refs <- unique(sub("^(href|src)=\"(.*)\"$", "\\2", refs))
  refs <- refs[!grepl("^([a-z][a-z0-9+.-]*:|//)", refs, ignore.case = TRUE)]
  for (ref in refs) {
    n_links <- n_links + 1L
    target <- sub("[?#].*$", "", ref)
    frag <- if (grepl("#", ref, fixed = TRUE)) sub("^[^#]*#", "", ref) else ""
    file <- if (nzchar(target)) {
      normalizePath(file.path(dirname(path), utils::URLdecode(target)),
                    mustWork = FALSE)
    } else path
    if (dir.exists(file)) file <- file.path(file, "index.html")
    if (!file.exists(file)) {
      problem("%s: broken link %s", f, ref)
    } else if (nzchar(frag) && grepl("[.]html$", file) &&
               !utils::URLdecode(frag) %in% ids_of(file)) {
      problem("%s: link %s to a missing anchor", f, ref)
    }
  }
}

# ---- the pages in the browser -------------------------------------------------

server_log <- file.path(out, "server.log")
py <- Sys.which("python3")
if (!nzchar(py)) stop("site-check: python3 is needed to serve the site", call. = FALSE)
pid_file <- tempfile()
system(sprintf("cd %s && (%s -u -m http.server %d --bind 127.0.0.1 >%s 2>&1 & echo $! >%s)",
               shQuote(site), shQuote(py), port, shQuote(server_log),
               shQuote(pid_file)))
server_pid <- as.integer(readLines(pid_file))
stop_server <- function() tools::pskill(server_pid)
base <- sprintf("http://127.0.0.1:%d/", port)
up <- FALSE
for (i in 1:50) {
  up <- tryCatch({
    suppressWarnings(readLines(base, n = 1L))
    TRUE
  }, error = function(e) FALSE)
  if (up) break
  Sys.sleep(0.2)
}
if (!up) {
  stop_server()
  stop("site-check: the site server did not answer", call. = FALSE)
}

flags <- c("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--hide-scrollbars", "--enable-logging=stderr",
           "--v=0", "--virtual-time-budget=5000")
# Chromium's sandbox can't run as root; as any other user it stays on.
if (Sys.info()[["effective_user"]] == "root") flags <- c(flags, "--no-sandbox")

served_lines <- 0L
for (name in names(pages)) {
  profile <- tempfile("chromium-profile-")
  shot <- file.path(out, sprintf("%s.png", name))
  log <- file.path(out, sprintf("%s.browser.log", name))
  height <- if (name %in% names(heights)) heights[[name]] else 1600L
  status <- system2(browser, c(flags, paste0("--user-data-dir=", profile),
                               sprintf("--window-size=1280,%d", height),
                               paste0("--screenshot=", shot),
                               paste0(base, pages[[name]])),
                    stdout = log, stderr = log, timeout = 120)
  unlink(profile, recursive = TRUE)
  if (!identical(status, 0L) || !file.exists(shot)) {
    problem("%s: the browser failed (status %s), see %s", pages[[name]],
            format(status), log)
    next
  }
  console <- grep(":CONSOLE[:(]", readLines(log, warn = FALSE), value = TRUE)
  for (line in console) {
    problem("%s: console: %s", pages[[name]], sub("^.*:CONSOLE[^]]*\\] ", "", line))
  }
  served <- readLines(server_log, warn = FALSE)
  new <- served[seq_along(served) > served_lines]
  served_lines <- length(served)
  failed <- grep("\" [45][0-9][0-9] ", new, value = TRUE)
  # browsers ask for /favicon.ico on their own; pkgdown makes none by default
  failed <- failed[!grepl("GET /favicon.ico ", failed, fixed = TRUE)]
  for (line in failed) {
    problem("%s: request failed: %s", pages[[name]], sub("^.*\"(GET [^\"]*)\" ([0-9]+).*$", "\\1 -> \\2", line))
  }
  # every image of the page was asked for and served
  page_file <- file.path(site, pages[[name]])
  txt <- paste(readLines(page_file, warn = FALSE), collapse = "\n")
  imgs <- regmatches(txt, gregexpr("<img[^>]*\\bsrc=\"[^\"]+\"", txt))[[1L]]
  imgs <- sub("^.*\\bsrc=\"([^\"]+)\"$", "\\1", imgs)
  imgs <- imgs[!grepl("^([a-z][a-z0-9+.-]*:|//)", imgs, ignore.case = TRUE)]
  page_dir <- dirname(pages[[name]])
  for (img in unique(imgs)) {
    path <- if (page_dir == ".") img else file.path(page_dir, img)
    parts <- strsplit(path, "/", fixed = TRUE)[[1L]]
    keep <- character()
    for (part in parts) {
      if (part == "..") keep <- utils::head(keep, -1L) else if (part != ".") keep <- c(keep, part)
    }
    wanted <- sprintf("\"GET /%s HTTP/1.1\" 200 ", paste(keep, collapse = "/"))
    if (!any(grepl(wanted, new, fixed = TRUE))) {
      problem("%s: image %s was not served", pages[[name]], img)
    }
  }
  cat(sprintf("site-check: %-32s %d image(s), %d console message(s), %d failed request(s), screenshot %s\n",
              pages[[name]], length(unique(imgs)), length(console), length(failed), shot))
}

stop_server()
cat(sprintf("site-check: %d page(s) read, %d link(s) within the site checked\n",
            length(html_files), n_links))
if (length(problems)) {
  cat(sprintf("site-check: %s\n", problems), sep = "")
  cat(sprintf("site-check: %d problem(s)\n", length(problems)))
  quit(status = 1)
}
cat("site-check: no problems\n")
