#' Best linear unbiased prediction (kriging)
#'
#' (documentation to be written)
#'
#' @param data_values,data_cov,cross_cov,data_trend,pred_trend numeric matrices.
#' @param type,inv_method strings.
#' @return A named list.
#' @export
Tavo <- function(data_values, data_cov, cross_cov, data_trend, pred_trend, type, inv_method) {
  .Call(`_TAVO_Tavo`, data_values, data_cov, cross_cov, data_trend, pred_trend, type, inv_method)
}
