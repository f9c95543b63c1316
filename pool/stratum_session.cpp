// The two process-wide Stratum sessions and the transport's internal settings.
#include "pool/stratum_session.h"

stratum_session::stratum_session(const char *label, bool fee) : session_label(label), fee(fee) {}

stratum_session::~stratum_session()
{
    close_stratum_connection(*this);
    work_free(work);
}

// Built on first use by the start-up code and never destroyed: the Stratum
// threads may still be reading them while the process exits.
stratum_session &stratum = *new stratum_session("User");
stratum_session &devfee_ctx = *new stratum_session("DevFee", true);

const char *stratum_label(const stratum_session &session)
{
    return session.session_label ? session.session_label : "unknown";
}

namespace {
std::mutex transport_settings_lock;
stratum_transport_settings transport_settings;
} // namespace

stratum_transport_settings stratum_get_transport_settings()
{
    std::lock_guard<std::mutex> guard(transport_settings_lock);
    return transport_settings;
}

void stratum_set_transport_settings(const stratum_transport_settings &settings)
{
    std::lock_guard<std::mutex> guard(transport_settings_lock);
    transport_settings = settings;
}
