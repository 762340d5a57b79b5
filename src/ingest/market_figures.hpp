// Private: the six market figures travel from the scanner to the parsed
// document to the metadata record under the same names; one copy for all.
#pragma once

namespace zel::ingest_detail {

template <class From, class To>
void copy_market_figures(const From& from, To& to) {
  to.gold_price = from.gold_price;
  to.silver_price = from.silver_price;
  to.gsr = from.gsr;
  to.dxy = from.dxy;
  to.vix = from.vix;
  to.yield_10y = from.yield_10y;
}

}  // namespace zel::ingest_detail
