# The one way the modelling layer raises an error. `fun` names the function
# the user called, "tavo_fit()" say, and prefixes the message with it; NULL
# where the message names what it refuses itself. The call is left out: it
# would name an internal helper, not the user's call.
.fail <- function(fun, ...) {
  stop(if (!is.null(fun)) paste0(fun, ": "), ..., call. = FALSE)
}

# Its warnings take the same form.
.warn <- function(fun, ...) {
  warning(if (!is.null(fun)) paste0(fun, ": "), ..., call. = FALSE)
}
