# Builds the pkgdown site into docs/ from this tree, with the examples and
# articles run against the installed package (make site installs it first).
# The tidymodels article runs its code when the stack is installed (make
# deps-tidymodels); otherwise it shows the code only.
#
# The site serves its own scripts, style sheets and fonts: pkgdown's Bootstrap
# 5 template loads them from CDNs (and Debian's pkgdown points MathJax at a
# file:// path that no served site can read), so a site read offline, or
# checked here without a network, would break. The same versions come from
# the npm registry (cached in .site-vendor/) and are checked against the
# integrity hashes that pkgdown's template pins, which the browser checks
# again; the table of contents script is the one that pkgdown ships. The
# site has no mathematics, so MathJax is left out.
args <- commandArgs(TRUE)
dest <- if (length(args)) args[[1L]] else "docs"
cache <- ".site-vendor"
# Velmora is on no repository, so pkgdown has nothing to look up there; the
# build stays off the network.
options(pkgdown.internet = FALSE)

bs5 <- system.file("BS5", package = "pkgdown")
head_html <- readLines(file.path(bs5, "templates", "head.html"))

# CDN address -> npm package and the file in it; `also`: directories the
# file refers to (the fonts of Font Awesome's style sheet).
vendored <- list(
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/5.12.1/css/all.min.css",
       npm = "@fortawesome/fontawesome-free@5.12.1", file = "css/all.min.css",
       dir = "font-awesome", also = "webfonts"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/5.12.1/css/v4-shims.min.css",
       npm = "@fortawesome/fontawesome-free@5.12.1", file = "css/v4-shims.min.css",
       dir = "font-awesome"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/headroom/0.11.0/headroom.min.js",
       npm = "headroom.js@0.11.0", file = "dist/headroom.min.js", dir = "headroom"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/headroom/0.11.0/jQuery.headroom.min.js",
       npm = "headroom.js@0.11.0", file = "dist/jQuery.headroom.min.js", dir = "headroom"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/clipboard.js/2.0.6/clipboard.min.js",
       npm = "clipboard@2.0.6", file = "dist/clipboard.min.js", dir = "clipboard"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/fuse.js/6.4.6/fuse.js",
       npm = "fuse.js@6.4.6", file = "dist/fuse.js", dir = "fuse"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/autocomplete.js/0.38.0/autocomplete.jquery.min.js",
       npm = "autocomplete.js@0.38.0", file = "dist/autocomplete.jquery.min.js",
       dir = "autocomplete"),
  list(url = "https://cdnjs.cloudflare.com/ajax/libs/mark.js/8.11.1/mark.min.js",
       npm = "mark.js@8.11.1", file = "dist/mark.min.js", dir = "mark"))

# The unpacked npm package, fetched once into the cache.
npm_package <- function(spec) {
  key <- gsub("[@/]", "_", sub("^@", "", spec))
  dir <- file.path(cache, key)
  if (!dir.exists(file.path(dir, "package"))) {
    dir.create(dir, recursive = TRUE, showWarnings = FALSE)
    status <- system2("npm", c("pack", "--silent", "--pack-destination",
                               shQuote(normalizePath(dir)), shQuote(spec)),
                      stdout = FALSE)
    tgz <- list.files(dir, "[.]tgz$", full.names = TRUE)
    if (status != 0L || length(tgz) != 1L) {
      stop(sprintf("site: npm could not fetch %s", spec), call. = FALSE)
    }
    utils::untar(tgz, exdir = dir)
  }
  file.path(dir, "package")
}

# "sha256-..." of a file, as in an integrity attribute.
sri <- function(file, algo) {
  out <- system2("sh", c("-c", shQuote(sprintf(
    "openssl dgst -%s -binary %s | openssl base64 -A", algo, shQuote(file)))),
    stdout = TRUE)
  sprintf("%s-%s", algo, out)
}

vendor <- tempfile("site-vendor-")
for (v in vendored) {
  line <- grep(v$url, head_html, fixed = TRUE)
  if (length(line) != 1L) {
    stop(sprintf("site: pkgdown's template no longer loads %s", v$url),
         call. = FALSE)
  }
  pinned <- sub('.*integrity="([^"]+)".*', "\\1", head_html[line])
  pkg <- npm_package(v$npm)
  src <- file.path(pkg, v$file)
  got <- sri(src, sub("-.*$", "", pinned))
  if (!identical(got, pinned)) {
    stop(sprintf("site: %s from npm does not match the pinned hash (%s, not %s)",
                 v$file, got, pinned), call. = FALSE)
  }
  target <- file.path(vendor, v$dir, v$file)
  dir.create(dirname(target), recursive = TRUE, showWarnings = FALSE)
  file.copy(src, target, overwrite = TRUE)
  for (d in v$also) {
    file.copy(file.path(pkg, d), file.path(vendor, v$dir), recursive = TRUE)
  }
  local <- sprintf("{{#site}}{{root}}{{/site}}vendor/%s/%s", v$dir, v$file)
  head_html[line] <- sub(v$url, local, head_html[line], fixed = TRUE)
}
toc <- grep("bootstrap-toc", head_html, fixed = TRUE)
toc <- toc[grepl("<script", head_html[toc], fixed = TRUE)]
if (length(toc) != 1L) stop("site: no table of contents script in pkgdown's template", call. = FALSE)
head_html[toc] <- '<script src="{{#site}}{{root}}{{/site}}vendor/bootstrap-toc/bootstrap-toc.js"></script>'
# pkgdown ships the version for Bootstrap 3 (lists of <li>); Bootstrap 5's
# scrollspy needs the markup of the later versions: links of class nav-link
# in <nav> lists, a sub-list right after its parent link.
toc_js <- readLines(file.path(system.file("BS3", "assets", package = "pkgdown"),
                              "bootstrap-toc.js"))
toc_js <- paste(toc_js, collapse = "\n")
edits <- list(
  c("return $('<ul class=\"nav\"></ul>');",
    "return $('<nav class=\"nav nav-pills flex-column\"></nav>');"),
  c("$context = helpers.createChildNavList($prevNav);",
    "$context = helpers.createNavList();\n            $prevNav.after($context);"),
  c("var $a = $('<a></a>');", "var $a = $('<a class=\"nav-link\"></a>');"),
  c("var $li = $('<li></li>');\n        $li.append($a);\n        return $li;",
    "return $a;"))
for (e in edits) {
  if (!grepl(e[1L], toc_js, fixed = TRUE)) {
    stop(sprintf("site: pkgdown's bootstrap-toc.js has no `%s`", e[1L]),
         call. = FALSE)
  }
  toc_js <- sub(e[1L], e[2L], toc_js, fixed = TRUE)
}
dir.create(file.path(vendor, "bootstrap-toc"), recursive = TRUE)
writeLines(toc_js, file.path(vendor, "bootstrap-toc", "bootstrap-toc.js"))
mathjax <- grep("mathjax", head_html, ignore.case = TRUE)
head_html <- head_html[-mathjax]

templates <- tempfile("site-templates-")
dir.create(templates)
writeLines(head_html, file.path(templates, "head.html"))

pkgdown::build_site(".", override = list(destination = dest,
                                         template = list(bootstrap = 5,
                                                         path = templates)),
                    install = FALSE, new_process = FALSE, preview = FALSE,
                    devel = FALSE)

# The home page is README.md, whose links point where a reader of the
# repository finds the texts: vignettes/NAME.Rmd, which the site has as
# articles/NAME.html, and bench/README.md, the index of the benchmarks, which
# pkgdown leaves out: it becomes bench/index.html, a page of the site's own
# template, as pkgdown makes one of a Markdown file at the top of a package.
home <- file.path(dest, "index.html")
html <- readLines(home, warn = FALSE)
html <- gsub('href="vignettes/([A-Za-z0-9_.-]+)[.]Rmd(#[^"]*)?"',
             'href="articles/\\1.html\\2"', html)
html <- gsub('href="bench/README.html"', 'href="bench/index.html"', html,
             fixed = TRUE)
writeLines(html, home)
internals <- c("markdown_body", "render_page")
if (!all(vapply(internals, exists, logical(1), envir = asNamespace("pkgdown"),
                inherits = FALSE))) {
  stop("site: this pkgdown has no markdown_body() and render_page() to make the benchmarks' page",
       call. = FALSE)
}
pkg <- pkgdown::as_pkgdown(".", override = list(destination = dest,
                                                template = list(bootstrap = 5,
                                                                path = templates)))
body <- pkgdown:::markdown_body(normalizePath(file.path("bench", "README.md")),
                                strip_header = TRUE)
unlink(file.path(dest, "bench"), recursive = TRUE)
dir.create(file.path(dest, "bench"))
invisible(pkgdown:::render_page(pkg, "title-body",
                                data = list(pagetitle = attr(body, "title"),
                                            body = body,
                                            filename = file.path("bench", "README.md")),
                                path = file.path("bench", "index.html")))

unlink(file.path(dest, "vendor"), recursive = TRUE)
invisible(file.copy(vendor, dest, recursive = TRUE))
invisible(file.rename(file.path(dest, basename(vendor)), file.path(dest, "vendor")))
cat(sprintf("site: built in %s, with its scripts, style sheets and fonts in %s/vendor\n",
            dest, dest))
