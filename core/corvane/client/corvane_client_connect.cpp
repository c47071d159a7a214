// The client facade's connect and the entry points that reach into a running connection: attach, the
// setup that builds the client options and the connection driver, the stop scopes, the thread-safe
// posts, the clock tick and the certificate checks of the application control channel.

#include <asio/post.hpp>
#include <openssl/crypto.h>
#include <exception>
#include <system_error>

#include "core/corvane/client/client_connect.hpp"
#include "core/corvane/client/client_state.hpp"
#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/client/session.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"

namespace corvane::ClientAPI {

namespace {

// The connect result's message: printable, tabs and line ends kept, at most this many characters.
constexpr std::size_t CONNECT_MESSAGE_LIMIT = 2048;

// Clears the thread's log receiver on every way out of connect.
struct LogReceiverScope {
    explicit LogReceiverScope(LogReceiver* receiver) noexcept { Log::global_log = receiver; }
    ~LogReceiverScope() { Log::global_log = nullptr; }
    LogReceiverScope(const LogReceiverScope&) = delete;
    LogReceiverScope& operator=(const LogReceiverScope&) = delete;
};

// The application's Stop may go before the client (a subclass's own member goes before the facade's
// state): its scope ends with the connect it serves, so that no later teardown reaches into it.
class ExternalStopRelease
{
public:
    explicit ExternalStopRelease(Private::ClientState& state) : state_(state) {}
    ~ExternalStopRelease() { state_.external_stop_scope.reset(); }
    ExternalStopRelease(const ExternalStopRelease&) = delete;
    ExternalStopRelease& operator=(const ExternalStopRelease&) = delete;

private:
    Private::ClientState& state_;
};

Status status_from_exception(const std::exception& e)
{
    Status status;
    status.error = true;
    status.message = Unicode::utf8_printable(e.what(), CONNECT_MESSAGE_LIMIT | Unicode::UTF8_PASS_FMT);
    if (const auto* code = dynamic_cast<const ExceptionCode*>(&e); code && code->code_word() != 0)
        status.status = Error::name(code->code());
    return status;
}

}  // namespace

Status CorvaneClient::connect()
{
    const LogReceiverScope log_scope(this);
    const ExternalStopRelease external_stop_release(*state_);
    bool started = false;
    // After a failure, a driver that started is stopped before the result is made.
    const auto stop_started = [this, &started]() noexcept {
        if (!started)
            return;
        try {
            stop_session_hook();
        } catch (const std::exception& e) {
            CRVN_LOG("stop_session_hook: " << e.what());
        } catch (...) {
            CRVN_LOG("stop_session_hook: unknown exception");
        }
    };

    Status status;
    try {
        on_log(LogLine(platform_text("Corvane core", std::string()) + '\n'));
        attach_hook();
        setup(status, started);
        run_event_loop();
        // A failure inside a handler of the loop (or a session end without a rule) ended the connect.
        if (const RCPtr<ClientConnect> driver = state_->driver())
            driver->rethrow_failure();
        return status;
    } catch (const std::exception& e) {
        stop_started();
        return status_from_exception(e);
    } catch (...) {
        stop_started();
        Status unknown;
        unknown.error = true;
        unknown.message = "client_connect_unhandled_exception";
        return unknown;
    }
}

void CorvaneClient::attach_hook()
{
    state_->attach(this, nullptr, external_stop());
}

void CorvaneClient::run_event_loop()
{
    state_->io_context().run();
}

void CorvaneClient::stop_session_hook()
{
    if (const RCPtr<ClientConnect> driver = state_->driver())
        driver->stop();
    state_->io_context().poll();
}

void CorvaneClient::setup(Status& status, bool& started)
{
    Private::ClientState& st = *state_;

    ClientOptions::Config cc;
    static_cast<ClientOptions::Settings&>(cc) = st.saved;
    cc.cli_stats = st.stats;
    cc.cli_events = st.events;
    cc.proto_context_options = st.compression;
    cc.http_proxy_options = st.http_proxy;
    cc.extra_peer_info = st.peer_info;
    cc.reconnect_notify = &st.reconnect_notify;
    cc.socket_protect = &st.socket_protect;
    cc.stop = &st.async_stop;
    if (remote_override_wanted())
        cc.remote_override = &st.remote_override;
    cc.extern_tun_factory = this;

    if (st.eval.external_pki && !st.saved.clientconf.disable_client_cert) {
        if (st.saved.external_pki_alias.empty()) {
            status.error = true;
            status.message = "Missing External PKI alias";
            return;
        }
        CertificateRequest request;
        request.alias = st.saved.external_pki_alias;
        external_pki_cert_request(request);
        if (request.error) {
            external_pki_failure(request, Error::EPKI_CERT_ERROR);
            return;
        }
        cc.external_pki = this;
        st.options.add_item(Option("cert", request.cert));
        if (!request.supporting_chain.empty()) {
            if (!st.options.exists("ca"))
                st.options.add_item(Option("ca", request.supporting_chain));
            else if (!st.options.exists("extra-certs"))
                st.options.add_item(Option("extra-certs", request.supporting_chain));
        }
        st.options.update_map();
    }

    if (st.options.exists("allow-name-constraints")) {  // the lookup marks it used
        st.events->add_event(make_rc<ClientEvent::UnsupportedFeature>(
            "allow-name-constraints", "Always verified correctly with OpenSSL", false));
    }

    ClientOptions::Ptr client_options(new ClientOptions(st.options, cc));
    ClientCreds::Ptr creds = st.creds();
    if (creds) {
        // Whether the user must supply a password: what the profile says, for the session's prompts.
        creds->set_password_needed(!st.eval.autologin);
        client_options->submit_creds(creds);
    }

    st.set_driver(RCPtr<ClientConnect>(new ClientConnect(st.io_context(), client_options)));

    if (st.saved.clientconf.clock_tick_ms != 0) {
        st.clock_tick = std::make_unique<MyClockTick>(st.io_context(), this,
                                                      Time::milliseconds(st.saved.clientconf.clock_tick_ms));
        st.clock_tick->schedule();
    }

    st.driver()->start();
    // From here on the driver runs: a failure must stop it.
    started = true;

    Private::ClientState* const state = &st;
    st.stop_scope = std::make_unique<AsioStopScope>(st.io_context(), &st.async_stop, [state]() {
        const RCPtr<ClientConnect> driver = state->driver();
        if (!driver)
            return;
        const ClientProto::Session::Ptr& session = driver->session();
        if (!driver->is_halted() && session && !session->is_halted())
            session->send_explicit_exit_notify();
        driver->stop();
    });
    if (st.external_stop) {
        st.external_stop_scope = std::make_unique<AsioStopScope>(st.io_context(), st.external_stop,
                                                                 [state]() { state->async_stop.stop(); });
    }
    pre_run_hook();
    st.connect_started.store(true, std::memory_order_release);
}

// --- entry points from any thread ---

template <typename F>
void CorvaneClient::with_running_driver(F&& f)
{
    if (!state_->connect_started.load(std::memory_order_acquire))
        return;
    const RCPtr<ClientConnect> driver = state_->driver();
    if (driver && !driver->is_halted())
        f(*driver);
}

bool CorvaneClient::driver_halted() const
{
    const RCPtr<ClientConnect> driver = state_->driver();
    return driver && driver->is_halted();
}

void CorvaneClient::mark_no_restart()
{
    if (const RCPtr<ClientConnect> driver = state_->driver())
        driver->set_no_restart();  // an atomic mark: any thread
}

void CorvaneClient::stop()
{
    if (state_->connect_started.load(std::memory_order_acquire))
        state_->async_stop.stop();
}

void CorvaneClient::pause(const std::string& reason)
{
    with_running_driver([&reason](ClientConnect& driver) { driver.thread_safe_pause(reason); });
}

void CorvaneClient::resume()
{
    with_running_driver([](ClientConnect& driver) { driver.thread_safe_resume(); });
}

void CorvaneClient::reconnect(int seconds)
{
    with_running_driver([seconds](ClientConnect& driver) { driver.thread_safe_reconnect(seconds); });
}

void CorvaneClient::post_cc_msg(const std::string& msg)
{
    with_running_driver([&msg](ClientConnect& driver) { driver.thread_safe_post_cc_msg(msg); });
}

void CorvaneClient::send_app_control_channel_msg(const std::string& protocol, const std::string& msg)
{
    with_running_driver([&protocol, &msg](ClientConnect& driver) {
        driver.thread_safe_send_app_control_channel_msg(protocol, msg);
    });
}

void CorvaneClient::cancel_clock_tick()
{
    Private::ClientState* const state = state_.get();
    if (!state->attached)
        return;
    // The timer belongs to the loop.
    asio::post(state->io_context(), [state]() {
        if (state->clock_tick)
            state->clock_tick->cancel();
    });
}

void CorvaneClient::cancel_clock_tick_here()
{
    if (state_->clock_tick)
        state_->clock_tick->cancel();
}

// --- certificate checks over the application control channel ---

namespace {

// The TLS configuration of a certificate check: client mode, a frame of its own, the certificate and
// its chain; with a CA the peer is verified against it, without one the context needs none.
OpenSSLContext::Config::Ptr cert_check_config(const std::string& cert, const std::string& chain,
                                              const std::optional<std::string>& ca)
{
    OpenSSLContext::Config::Ptr config(new OpenSSLContext::Config());
    config->set_mode(SSLConfigAPI::CLIENT);
    config->set_frame(Frame::Ptr(new Frame()));
    if (chain.empty())
        config->load_cert(cert);
    else
        config->load_cert_and_extra_certs(cert, chain);
    if (ca) {
        config->load_ca(*ca, true);
        config->set_flags(SSLConst::LOG_VERIFY_STATUS);
    } else {
        config->set_flags(SSLConst::LOG_VERIFY_STATUS | SSLConst::NO_VERIFY_PEER);
    }
    return config;
}

}  // namespace

void CorvaneClient::install_cert_check(RCPtr<OpenSSLContext::Config> config)
{
    Private::ClientState* const state = state_.get();
    // The session lives on the loop; the configuration's only reference moves there with the handler.
    asio::post(state->io_context(), [state, config = std::move(config)]() mutable {
        const RCPtr<ClientConnect> driver = state->driver();
        if (driver && !driver->is_halted() && driver->session())
            driver->session()->install_cert_check(SSLConfigAPI::Ptr(config.get()));
    });
}

bool CorvaneClient::cert_check_possible() const
{
    return state_->connect_started.load(std::memory_order_acquire) && state_->driver();
}

void CorvaneClient::start_cert_check(const std::string& client_cert, const SecretString& client_key,
                                     const std::optional<std::string>& ca)
{
    if (!cert_check_possible())
        return;
    try {
        OpenSSLContext::Config::Ptr config = cert_check_config(client_cert, std::string(), ca);
        // The loader takes a plain string: the copy is wiped as soon as the key is parsed.
        std::string key(client_key.view());
        try {
            config->load_private_key(key);
        } catch (...) {
            OPENSSL_cleanse(key.data(), key.size());
            throw;
        }
        OPENSSL_cleanse(key.data(), key.size());
        install_cert_check(std::move(config));
    } catch (const std::exception& e) {
        CRVN_LOG("start_cert_check: " << e.what());
    }
}

void CorvaneClient::start_cert_check_epki(const std::string& alias, const std::optional<std::string>& ca)
{
    if (!cert_check_possible())
        return;
    CertificateRequest request;
    request.alias = alias;
    external_pki_cert_request(request);
    if (request.error) {
        external_pki_failure(request, Error::EPKI_CERT_ERROR);
        return;
    }
    try {
        OpenSSLContext::Config::Ptr config = cert_check_config(request.cert, request.supporting_chain, ca);
        config->set_external_pki_callback(this, alias);
        install_cert_check(std::move(config));
    } catch (const std::exception& e) {
        CRVN_LOG("start_cert_check_epki: " << e.what());
    }
}

}  // namespace corvane::ClientAPI
