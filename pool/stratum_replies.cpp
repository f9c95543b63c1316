// Replies to the pool's questions about the client: its algorithm, version,
// machine statistics, a shown message, and the refusal of unknown methods.
#include "pool/stratum.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/host.h"
#include "core/host_root.h"
#include "core/json_ref.h"
#include "core/line_reader.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// Serialised as the pool expects: keys in insertion order, ", " and ": ".
// Takes the reference to `object`.
bool send_object(stratum_session &session, json_t *object)
{
    // The reference is released on every return, including when json_dumps fails.
    json_ref owner(object);
    char *text = json_dumps(object, 0);
    if (!text)
        return false;
    bool sent = stratum_send_line(session, text);
    free(text);
    return sent;
}

// A missing or JSON null id marks a notification, which gets no reply.
bool has_id(json_t *id) { return id && !json_is_null(id); }

// A string value that is never null: a text the JSON library refuses (not
// UTF-8) becomes empty.
json_t *text_value(const std::string &text)
{
    // Falls back to "" so that json_object_set_new is never handed null.
    json_t *value = json_string(text.c_str());
    return value ? value : json_string("");
}

struct cpu_identity {
    std::string model;    // "model name" up to " @ "
    std::string freq_text; // after " @ "
    long family = 0, model_number = 0, stepping = 0;
};

// Text after the first ": "; empty when the line has none.
std::string_view value_after_colon(std::string_view line)
{
    std::size_t colon = line.find(": ");
    return colon == std::string_view::npos ? std::string_view() : line.substr(colon + 2);
}

// Only the first occurrence of each field is taken, so on a multi-processor /proc/cpuinfo the
// first processor's block decides. An unreadable file leaves the fields empty and zero.
cpu_identity read_cpu_identity()
{
    cpu_identity id;
    line_reader reader(host_path("/proc/cpuinfo").c_str());
    if (!reader.is_open())
        return id;
    bool have_model = false, have_family = false, have_number = false, have_stepping = false;
    std::string_view line;
    while (reader.next(line)) {
        // The tab in the "model\t" prefix keeps "model name" lines from matching there. Example:
        // "Some CPU @ 3.40GHz" gives model "Some CPU" and freq_text "3.40GHz"; the model is capped
        // at 79 characters and the frequency at 31.
        if (!have_model && line.rfind("model name", 0) == 0) {
            have_model = true;
            std::string text(value_after_colon(line).substr(0, 79));
            std::size_t at = text.find(" @ ");
            if (at != std::string::npos) {
                id.freq_text = text.substr(at + 3, 31);
                text.resize(at);
            }
            id.model = text;
        } else if (!have_family && line.rfind("cpu family\t", 0) == 0) {
            have_family = true;
            id.family = number_after_colon(line);
        } else if (!have_number && line.rfind("model\t", 0) == 0) {
            have_number = true;
            id.model_number = number_after_colon(line);
        } else if (!have_stepping && line.rfind("stepping\t", 0) == 0) {
            have_stepping = true;
            id.stepping = number_after_colon(line);
        }
    }
    return id;
}

// Reads cpuid leaves 1, 7 and 0x80000001 and tests feature bits in a fixed order, so the first
// tier that matches wins. " NI" is appended for ecx bit 25, so one CPU may give "AVX2 NI". With no
// tier but that bit, the result is " NI"; with neither, it is empty.
std::string feature_tier()
{
    const host_ops &ops = host_get_ops();
    uint32_t l1[4], l7[4], lx[4];
    ops.cpuid(1, 0, l1);
    ops.cpuid(7, 0, l7);
    ops.cpuid(0x80000001, 0, lx);
    const uint32_t ecx = l1[2], edx = l1[3];
    std::string tier;
    const bool avx_bits = (ecx >> 27 & 1) || (ecx >> 28 & 1);
    if (avx_bits && (l7[1] >> 5 & 1))
        tier = "AVX2";
    else if (avx_bits)
        tier = "AVX";
    else if (ecx >> 12 & 1)
        tier = "FMA3";
    else if (lx[2] >> 11 & 1)
        tier = "XOP";
    else if (ecx >> 20 & 1)
        tier = "SSE42";
    else if (edx >> 26 & 1)
        tier = "SSE2";
    else if (edx >> 25 & 1)
        tier = "SSE";
    if (ecx >> 25 & 1)
        tier += " NI";
    return tier;
}

} // namespace

// Empty for an out-of-range selection. scrypt-jane is reported with ":1024"; other names are cut
// to 63 characters.
std::string stratum_algo_text()
{
    int algo = selected_algo;
    if (algo < 0 || algo >= ALGO_COUNT)
        return "";
    if (std::strcmp(algo_names[algo], "scrypt-jane") == 0)
        return "scrypt-jane:1024";
    return std::string(algo_names[algo]).substr(0, 63);
}

json_t *stratum_stats_object()
{
    cpu_identity cpu = read_cpu_identity();
    std::string vendorid;
    // Needs all three numbers positive. Example: family 6, model 0x9e, stepping 10 and 8
    // processors give "6:9e0a:8".
    if (cpu.family > 0 && cpu.model_number > 0 && cpu.stepping > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%lx:%02lx%02lx:%d", cpu.family, cpu.model_number, cpu.stepping,
                      num_processors);
        vendorid = std::string(text).substr(0, 31);
    }
    long freq = 0;
    if (!cpu.freq_text.empty()) {
        log_message(LOG_NOTICE, "sharing CPU stats with freq %s", cpu.freq_text.c_str());
        // strtod takes the leading number; "GHz" scales it to MHz, so "3.40GHz" gives 3400,
        // truncated to a long.
        double value = std::strtod(cpu.freq_text.c_str(), nullptr);
        if (cpu.freq_text.find("GHz") != std::string::npos)
            value *= 1000;
        freq = long(value);
    }
    std::string driver = std::string("clang ") + __VERSION__ + "\n" + " AVX2";

    // The caller receives this new object's reference.
    json_t *stats = json_object();
    json_object_set_new(stats, "algo", text_value(stratum_algo_text()));
    json_object_set_new(stats, "type", json_string("cpu"));
    json_object_set_new(stats, "device", text_value(cpu.model));
    json_object_set_new(stats, "vendorid", text_value(vendorid));
    json_object_set_new(stats, "arch", text_value(feature_tier()));
    json_object_set_new(stats, "freq", json_integer(freq));
    json_object_set_new(stats, "memf", json_integer(0));
    json_object_set_new(stats, "power", json_integer(0));
    json_object_set_new(stats, "khashes", json_real(double(total_hashrate.load()) / 1000.0));
    json_object_set_new(stats, "intensity", json_real(double(opt_cpu_priority)));
    json_object_set_new(stats, "throughput", json_integer(opt_threads));
    json_object_set_new(stats, "client", json_string(stratum_client_name));
    json_object_set_new(stats, "os", json_string("linux"));
    json_object_set_new(stats, "driver", text_value(driver));
    return stats;
}

bool reply_get_algo(stratum_session &session, json_t *id)
{
    if (!has_id(id))
        return false;
    json_t *reply = json_object();
    // json_object_set adds its own reference, so the caller still owns `id`.
    json_object_set(reply, "id", id);
    json_object_set_new(reply, "error", json_null());
    json_object_set_new(reply, "result", text_value(stratum_algo_text()));
    return send_object(session, reply);
}

bool reply_get_stats(stratum_session &session, json_t *id)
{
    if (!has_id(id))
        return false;
    json_t *reply = json_object();
    json_object_set(reply, "id", id);
    // With sharing off, the reply carries an error object (code 1) and no result key.
    if (stats_sharing) {
        json_object_set_new(reply, "result", stratum_stats_object());
        json_object_set_new(reply, "error", json_null());
    } else {
        json_t *error = json_object();
        json_object_set_new(error, "code", json_integer(1));
        json_object_set_new(error, "message", json_string("disabled"));
        json_object_set_new(reply, "error", error);
    }
    return send_object(session, reply);
}

bool reply_get_version(stratum_session &session, json_t *id)
{
    if (!has_id(id))
        return false;
    json_t *reply = json_object();
    json_object_set(reply, "id", id);
    json_object_set_new(reply, "error", json_null());
    json_object_set_new(reply, "result", json_string(stratum_client_name));
    return send_object(session, reply);
}

// The message is logged even for a notification, which then returns true, unlike the other
// replies.
bool reply_show_message(stratum_session &session, json_t *id, json_t *params)
{
    json_t *message = json_array_get(params, 0);
    if (json_is_string(message))
        log_message(LOG_NOTICE, "MESSAGE FROM SERVER: %s",
                    log_escape(std::string_view(json_string_value(message), json_string_length(message))).c_str());
    if (!has_id(id))
        return true;
    json_t *reply = json_object();
    json_object_set(reply, "id", id);
    json_object_set_new(reply, "error", json_null());
    json_object_set_new(reply, "result", json_true());
    return send_object(session, reply);
}

// Answers with result false and error code 38.
bool reply_unknown_method(stratum_session &session, json_t *id)
{
    if (!has_id(id))
        return false;
    json_t *reply = json_object();
    json_object_set(reply, "id", id);
    json_object_set_new(reply, "result", json_false());
    json_t *error = json_object();
    json_object_set_new(error, "code", json_integer(38));
    json_object_set_new(error, "message", json_string("unknown method"));
    json_object_set_new(reply, "error", error);
    return send_object(session, reply);
}
