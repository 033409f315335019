#pragma once
// The figures in the Prometheus text format, every family named mwk_... with its HELP and
// TYPE. The families are built from the figures at each call, never kept between calls.
// Pure function; safe on any thread.
#include <string>

#include "metrics/figures.h"

namespace mwk::metrics {

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string exposition(const Figures& figures);

}  // namespace mwk::metrics
