// The choice of a Stratum dialect by the mode, and the raw-line reader the
// dialects share with the method dispatcher.
#include "pool/dialect.h"

#include <simdjson.h>

#include "core/options.h"

const stratum_dialect &stratum_mode_dialect()
{
    if (opt_hoo)
        return hoohash_dialect;
    if (opt_xel)
        return xelis_dialect;
    return classic_dialect;
}

simdjson::dom::parser &stratum_line_parser()
{
    thread_local simdjson::dom::parser parser;
    return parser;
}
