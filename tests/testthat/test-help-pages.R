# The help pages as ?topic shows them in a terminal: rendered to text, a page
# must not show what only its source should hold. LaTeX without a text form
# comes out raw, a message's format codes quoted as the code writes them mean
# nothing to a reader, and markdown drops an <angle-bracketed> placeholder,
# leaving an empty quotation behind. Usage and examples are code, where ""
# and the like are meant.

leftover_patterns <- c(
  "LaTeX command" = "\\\\[A-Za-z]+",
  "LaTeX superscript or subscript group" = "[\\^_]\\{",
  "LaTeX argument group" = "[A-Za-z]\\{",
  "format code" = "%[-0-9.]*[isdfg](?![A-Za-z%])",
  "empty quotation" = "\"\"|\u201c\u201d|''",
  "emptied placeholder" = ":\\s+\\.\"",
  "unrendered markdown" = "\\[[A-Za-z_.]+\\(\\)\\]|`"
)

render_text <- function(rd) {
  text <- character(0)
  out <- textConnection("text", "w", local = TRUE)
  on.exit(close(out))
  tools::Rd2txt(rd, out = out, fragment = !inherits(rd, "Rd"),
                options = list(underline_titles = FALSE, width = 80))
  text
}

without_code <- function(rd) {
  tags <- vapply(rd, attr, "", "Rd_tag")
  keep <- !tags %in% c("\\usage", "\\examples")
  structure(rd[keep], class = class(rd), srcref = attr(rd, "srcref"))
}

# "page: ...context..." for each leftover, named by its kind. The lines are
# joined first, so that a leftover split by the line wrapping is found too.
help_leftovers <- function(pages) {
  found <- character(0)
  for (page in names(pages)) {
    text <- gsub("\\s+", " ", paste(render_text(without_code(pages[[page]])), collapse = " "))
    for (kind in names(leftover_patterns)) {
      at <- gregexpr(leftover_patterns[[kind]], text, perl = TRUE)[[1]]
      if (at[1] == -1) next
      context <- substring(text, pmax(1, at - 30), at + attr(at, "match.length") + 30)
      found <- c(found, setNames(paste0(page, ": ...", context, "..."), rep(kind, length(at))))
    }
  }
  found
}

parse_rd_text <- function(text) {
  tools::parse_Rd(textConnection(text), fragment = FALSE)
}

test_that("the check finds each kind of leftover in a page", {
  page <- function(description) {
    parse_rd_text(c("\\name{x}", "\\alias{x}", "\\title{A page}",
                    paste0("\\description{", description, "}"),
                    "\\usage{x(sep = \"\")}", "\\examples{paste(1, sep = \"\")}"))
  }
  cases <- list(
    list("LaTeX command", "The value \\eqn{s \\max(r - h, 0)}."),
    list("LaTeX superscript or subscript group", "The value \\eqn{e^{-h}}."),
    list("LaTeX argument group", "The value \\eqn{\\sqrt{\\nu}}."),
    list("format code", "It fails with \"Expecting a single value: [extent=\\%i].\""),
    list("format code", "It fails with \"[type=\\%s; target=double].\""),
    list("empty quotation", "It fails with \"\"."),
    list("emptied placeholder", "It fails with \"Evaluation error: .\"")
  )
  for (case in cases) {
    found <- help_leftovers(list(x.Rd = page(case[[2]])))
    expect_identical(unique(names(found)), case[[1]], info = case[[2]])
    expect_match(found, "^x.Rd: ", info = case[[2]])
  }
  # code, and the two-argument forms of formulas, are not leftovers
  clean <- page(paste("The value \\eqn{s \\max(r - h, 0)}{s max(r - h, 0)},",
                      "\\eqn{e^{-h}}{exp(-h)}; \\code{x \\%in\\% y}; 50\\% of it;",
                      "\"Evaluation error: bad point.\""))
  expect_identical(help_leftovers(list(x.Rd = clean)), character(0))
})

test_that("every help page reads as text without leftovers of its source", {
  pages <- tools::Rd_db("TAVO")
  expect_true(all(c("TAVO-package.Rd", "Tavo.Rd", "distance_kernels.Rd") %in% names(pages)))
  expect_identical(help_leftovers(pages), character(0))
})

test_that("every page's description ends as a sentence or a formula", {
  # a description that stops in mid-sentence has lost what follows to Details
  pages <- tools::Rd_db("TAVO")
  unfinished <- character(0)
  for (page in names(pages)) {
    rd <- pages[[page]]
    description <- rd[[which(vapply(rd, attr, "", "Rd_tag") == "\\description")]]
    parts <- Filter(function(part) !grepl("^\\s*$", paste(unlist(part), collapse = "")), description)
    if (identical(attr(parts[[length(parts)]], "Rd_tag"), "\\deqn")) next
    text <- trimws(paste(render_text(description), collapse = " "))
    if (!grepl("[.!?]$", text)) {
      unfinished <- c(unfinished, paste0(page, ": ...", substring(text, nchar(text) - 40)))
    }
  }
  expect_identical(unfinished, character(0))
})

test_that("every page's examples run without warnings", {
  pages <- tools::Rd_db("TAVO")
  with_examples <- vapply(pages, function(rd) "\\examples" %in% vapply(rd, attr, "", "Rd_tag"), NA)
  # example() runs them in the global environment, where the kernels of
  # Kanova()'s examples are found by name: what they leave there is removed
  before <- ls(globalenv(), all.names = TRUE)
  withr::defer(rm(list = setdiff(ls(globalenv(), all.names = TRUE), before), envir = globalenv()))
  withr::local_pdf(NULL)
  warned <- character(0)
  for (topic in sub("\\.Rd$", "", names(pages)[with_examples])) {
    withCallingHandlers(
      utils::capture.output(utils::example(topic, package = "TAVO", character.only = TRUE,
                                           echo = FALSE, ask = FALSE)),
      warning = function(w) {
        warned <<- c(warned, paste0(topic, ": ", conditionMessage(w)))
        invokeRestart("muffleWarning")
      })
  }
  expect_identical(warned, character(0))
})
