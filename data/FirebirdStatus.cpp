#include "data/FirebirdStatus.h"

#include <atomic>
#include <mutex>

#include "data/Cp1251.h"

namespace fbapi {

Firebird::IMaster* Master()
{
    static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
    return master;
}

Firebird::IUtil* Util()
{
    static Firebird::IUtil* const util = Master()->getUtilInterface();
    return util;
}

namespace {

std::atomic<bool> g_providerMade{false};
std::atomic<bool> g_engineShutDown{false};

// Stops the engine as the process ends, after main has returned and every database object is
// gone: its threads then end here, before the exit handlers that run after this one (the leak
// check of a sanitizer build among them), not while those run.
struct EngineStopAtExit {
    EngineStopAtExit() = default;
    EngineStopAtExit(const EngineStopAtExit&) = delete;
    EngineStopAtExit& operator=(const EngineStopAtExit&) = delete;
    ~EngineStopAtExit() { ShutdownEngine(); }
} const g_engineStopAtExit;

}  // namespace

Firebird::IProvider* Provider()
{
    // Kept for the life of the process: the engine reads its environment (lock folder, locale)
    // when the first provider is made, so PrepareFirebirdEnvironment runs just before.
    static Firebird::IProvider* const provider = [] {
        PrepareFirebirdEnvironment();
        Firebird::IProvider* made = Master()->getDispatcher();
        g_providerMade = true;
        return made;
    }();
    return provider;
}

void ShutdownEngine()
{
    if (!g_providerMade || g_engineShutDown.exchange(true)) return;
    try {
        Status st;
        Provider()->shutdown(&st, 10000, fb_shutrsn_app_stopped);  // at most 10 s
    }
    catch (const Firebird::FbException&) {
        // The process is ending: the engine's own exit handler tries once more.
    }
}

std::string MixedToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (IsValidUtf8(line))
            out += line;
        else
            out += Cp1251ToUtf8(line);
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string StatusText(Firebird::IStatus* status)
{
    char buffer[8192];
    const unsigned length = Util()->formatStatus(buffer, sizeof buffer - 1, status);
    std::string text(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return MixedToUtf8(text);
}

namespace {

// Walks the gds codes of a status vector: isc_arg_gds entries, skipping the arguments.
template <class F>
void ForEachGdsCode(Firebird::IStatus* status, F&& f)
{
    const ISC_STATUS* v = status->getErrors();
    while (v != nullptr && *v != isc_arg_end) {
        const ISC_STATUS kind = v[0];
        if (kind == isc_arg_gds) {
            if (f(static_cast<long>(v[1]))) return;
            v += 2;
        }
        else if (kind == isc_arg_cstring) {
            v += 3;
        }
        else {
            v += 2;
        }
    }
}

}  // namespace

long FirstGdsCode(Firebird::IStatus* status)
{
    long first = 0;
    ForEachGdsCode(status, [&](long code) {
        first = code;
        return true;
    });
    return first;
}

bool HasGdsCode(Firebird::IStatus* status, long code)
{
    bool found = false;
    ForEachGdsCode(status, [&](long c) {
        found = c == code;
        return found;
    });
    return found;
}

DbError ErrorFrom(const Firebird::FbException& e, std::string_view prefix)
{
    std::string text(prefix);
    text += StatusText(e.getStatus());
    // A broken connection: the code that says so, and the database named, wherever it is met.
    long code = FirstGdsCode(e.getStatus());
    for (long lost : {isc_net_write_err, isc_net_read_err, isc_lost_db_connection, isc_att_shutdown, isc_conn_lost,
                      isc_network_error}) {
        if (HasGdsCode(e.getStatus(), lost)) {
            code = lost;
            std::string named = DatabaseStep::NoteLostConnection(text);
            if (!named.empty()) text = std::move(named);
            break;
        }
    }
    return DbError(text, code);
}

void Throw(const Firebird::FbException& e, std::string_view prefix) { throw ErrorFrom(e, prefix); }

}  // namespace fbapi

// The client library and the embedded engine keep character converters (iconv, ICU) and
// big-number constants of their authentication plugin for the life of the process, so
// LeakSanitizer would report them at every exit of a sanitized build.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_LSAN 1
#endif
#endif
#ifdef VELMORA_LSAN
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfbclient.so\n"
           "leak:libEngine12.so\n"
           "leak:libtommath.so\n"
           "leak:libicuuc.so\n"
           "leak:libicui18n.so\n"
           "leak:__gconv_open\n"
           "leak:__gconv_lookup_cache\n";
}
#endif
