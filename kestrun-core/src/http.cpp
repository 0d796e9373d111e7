/*
 * Sends HTTP requests through libcurl and gives back either a response or a typed error. Both send
 * functions first make sure the library is set up, then pass a handle to perform(), which sets the
 * options, runs the transfer and reads the outcome, while the callbacks fill a Transfer on its
 * stack. The free send() opens a handle for one request; Session keeps its own, so that later
 * requests can reuse open connections. Session takes no lock, so one Session must not send from
 * two threads at once. A status such as 404 is an ordinary response, not an error.
 */
#include "kestrun/core/http.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "curl_handles.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core::http {

namespace {

    using CurlEasy = curl::Easy;
    using CurlList = curl::List;

    // Every request goes through here first: libcurl's global set-up comes before any handle.
    std::optional<HttpError> set_up_library()
    {
        // The false passed here says that no response had started; perform() fills the same
        // argument from the transfer once a request has run.
        if (!curl::ready())
            return HttpError(HttpError::Kind::Setup,
                "biblioteca HTTP (libcurl) indisponível: curl_global_init falhou", false);
        return std::nullopt;
    }

    // What the callbacks and perform() share during one request; libcurl hands its address back to
    // them as the user pointer.
    struct Transfer {
        std::string body;
        std::size_t max_body_bytes = kMaxBodyBytes;
        // Set by the first header line, so a failure after the server began to answer can be told
        // from one before.
        bool response_started = false;
        // Needed because libcurl itself reports the stop only as a failed write.
        bool too_large = false;
    };

    std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        // The room left is compared, not the sum, which could overflow: with a cap of 100 and 90
        // bytes held, 10 more fit and 11 do not. The std::min keeps the subtraction from wrapping
        // below zero.
        const std::size_t bytes = size * count;
        // An answer without end must not fill the memory before the time limit: stop reading at the cap.
        if (bytes > transfer->max_body_bytes - std::min(transfer->body.size(), transfer->max_body_bytes)) {
            transfer->too_large = true;
            // A count other than the one offered makes libcurl abort the transfer.
            return 0;
        }
        transfer->body.append(data, bytes);
        return bytes;
    }

    // Runs once for each header line and ignores its text. It must return the full size, or
    // libcurl would abort the transfer here too.
    std::size_t on_header(char* /*data*/, std::size_t size, std::size_t count, void* user)
    {
        static_cast<Transfer*>(user)->response_started = true;
        return size * count;
    }

    HttpError::Kind kind_of(CURLcode code)
    {
        switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError::Kind::BadUrl;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Kind::Connect;
        // Also covers the connect time limit, so a host that never answers gives TimedOut and not
        // Connect.
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::TimedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return HttpError::Kind::Tls;
        default:
            return HttpError::Kind::Transfer;
        }
    }

    // Any option that fails to set makes the whole request fail rather than go out half-configured
    // (without certificate checks, say).
    template <class Value> bool set(CURL* easy, CURLoption option, Value value)
    {
        // curl_easy_setopt is variadic and converts nothing: the value must already have the type
        // the option expects, hence 1L rather than 1 and the casts to long and curl_off_t in
        // perform().
        return ::curl_easy_setopt(easy, option, value) == CURLE_OK;
    }

    std::string size_text(std::size_t bytes)
    {
        // Only exact multiples are shown in MiB: 10485760 gives "10 MiB", 1500000 gives "1500000
        // bytes".
        constexpr std::size_t mebibyte = std::size_t { 1 } << 20U;
        return bytes % mebibyte == 0 ? fmt::format("{} MiB", bytes / mebibyte)
                                     : fmt::format("{} bytes", bytes);
    }

} // namespace

Request Request::post_json(std::string url, std::string json_text)
{
    Request request;
    request.method = Method::Post;
    request.url = std::move(url);
    request.body = std::move(json_text);
    request.content_type = "application/json";
    return request;
}

Request Request::get(std::string url)
{
    Request request;
    request.url = std::move(url);
    return request;
}

namespace {

    // Clears a handle's options (its connections stay open) when the request that set them ends.
    class ResetOnExit {
    public:
        explicit ResetOnExit(CURL* handle)
            : handle_(handle)
        {
        }
        // A copy would reset the handle when it went away, possibly before the request had run.
        ResetOnExit(const ResetOnExit&) = delete;
        ResetOnExit& operator=(const ResetOnExit&) = delete;
        ~ResetOnExit() { ::curl_easy_reset(handle_); }

    private:
        CURL* handle_;
    };

    // One request on the handle, every option set afresh; what the handle keeps from earlier requests
    // is its open connections.
    HttpResult<Response> perform(CURL* handle, const Request& request)
    {
        // Declared before the request runs so that they outlive it.
        Transfer transfer;
        transfer.max_body_bytes = request.max_body_bytes;
        // Zeroed, so that an empty text later means libcurl left no message. Locals go in reverse
        // order, so reset_on_exit, declared below, clears the handle's pointers before this buffer
        // and the header list are gone.
        char error_buffer[CURL_ERROR_SIZE] = {};
        CurlList headers;
        ::curl_easy_reset(handle);
        // A kept handle must not keep pointers to this call's buffers and header list either.
        const ResetOnExit reset_on_exit(handle);

        // curl_slist_append copies the line, so a temporary string will do. When it fails it
        // returns null and leaves the old list as it was, still owned by headers.
        auto add_header = [&headers](const std::string& line) {
            curl_slist* grown = ::curl_slist_append(headers.get(), line.c_str());
            if (grown == nullptr)
                return false;
            // The old head is part of the grown list now, which takes over owning it.
            [[maybe_unused]] curl_slist* const appended_to = headers.release();
            headers.reset(grown);
            return true;
        };

        // The chain stops at the first option that fails. NOSIGNAL keeps libcurl from using
        // signals for its time limits, which threads would not survive well. Redirects are not
        // followed but returned to the caller, and a scheme other than http or https ends as
        // BadUrl. Loopback hosts bypass a proxy even when the environment names one. A total
        // timeout of 0 means no limit to libcurl.
        bool ok = set(handle, CURLOPT_ERRORBUFFER, error_buffer) && set(handle, CURLOPT_VERBOSE, 0L)
            && set(handle, CURLOPT_NOSIGNAL, 1L) && set(handle, CURLOPT_NOPROGRESS, 1L)
            && set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 2L)
            && set(handle, CURLOPT_FOLLOWLOCATION, 0L) && set(handle, CURLOPT_PROTOCOLS_STR, "http,https")
            && set(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1")
            && set(handle, CURLOPT_URL, request.url.c_str()) && set(handle, CURLOPT_WRITEFUNCTION, on_body)
            && set(handle, CURLOPT_WRITEDATA, &transfer) && set(handle, CURLOPT_HEADERFUNCTION, on_header)
            && set(handle, CURLOPT_HEADERDATA, &transfer)
            && set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()))
            && set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
        // With no user agent set, libcurl sends no User-Agent header at all.
        if (ok && !request.user_agent.empty())
            ok = set(handle, CURLOPT_USERAGENT, request.user_agent.c_str());

        // A freshly reset handle does a GET, so for any other method the body and the content type
        // are left out.
        if (ok && request.method == Method::Post) {
            // The explicit size lets a body with NUL bytes go out whole. libcurl does not copy
            // POSTFIELDS: it reads request.body during the transfer, so the request must stay
            // alive and unchanged until then.
            ok = set(handle, CURLOPT_POST, 1L)
                && set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
                && set(handle, CURLOPT_POSTFIELDS, request.body.c_str());
            // Small bodies go out at once, without waiting for a "100 Continue".
            ok = ok && add_header("Expect:");
            // Without a Content-Type line libcurl labels the body
            // application/x-www-form-urlencoded.
            if (ok && !request.content_type.empty())
                ok = add_header("Content-Type: " + request.content_type);
        }
        // An empty value gives "Name: ", which libcurl takes as an order to leave that header out,
        // not to send it blank.
        for (const auto& [name, value] : request.headers) {
            if (ok)
                ok = add_header(fmt::format("{}: {}", name, value));
        }
        // libcurl keeps only the pointer to the list, so headers must own it until the transfer is
        // over.
        if (ok && headers)
            ok = set(handle, CURLOPT_HTTPHEADER, headers.get());

        if (ok) {
            // Naming a single scheme makes libcurl send the credentials with the first request,
            // without waiting for a 401. When auth holds neither type, no credentials are set.
            if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
                ok = set(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
                    && set(handle, CURLOPT_USERNAME, basic->user.c_str())
                    && set(handle, CURLOPT_PASSWORD, basic->password.c_str());
            } else if (const auto* bearer = std::get_if<BearerToken>(&request.auth)) {
                ok = set(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER))
                    && set(handle, CURLOPT_XOAUTH2_BEARER, bearer->token.c_str());
            }
        }
        // Nothing has been sent yet at this point.
        if (!ok)
            return std::unexpected(
                HttpError(HttpError::Kind::Setup, "não foi possível configurar a requisição HTTP", false));

        const CURLcode code = ::curl_easy_perform(handle);
        // The status, once its line has arrived, goes with a failure too: a refusal whose body could not be
        // read is still a refusal.
        long status = 0;
        // Stays 0 in the error when no header line arrived.
        if (transfer.response_started)
            ::curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // Checked before the code: the stop made by on_body comes back as CURLE_WRITE_ERROR, which
        // kind_of() would turn into a plain Transfer error.
        if (transfer.too_large)
            return std::unexpected(HttpError(HttpError::Kind::TooLarge,
                fmt::format(
                    "resposta HTTP maior que {} — leitura interrompida", size_text(request.max_body_bytes)),
                true, status));
        if (code != CURLE_OK) {
            // libcurl does not fill the buffer for every failure; the general text for the code
            // stands in then.
            std::string message
                = error_buffer[0] != '\0' ? std::string(error_buffer) : ::curl_easy_strerror(code);
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            return std::unexpected(HttpError(
                kind_of(code), kestrun_core::to_valid_utf8(message), transfer.response_started, status));
        }
        if (status == 0)
            ::curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        Response response { status, std::move(transfer.body), std::nullopt };
        char* location = nullptr;
        // libcurl gives the target as an absolute URL, even when the Location header was relative.
        // A 304 normally has no Location, so the pointer stays null and redirect_url empty. The
        // handle owns the string; it must not be freed here.
        if (status >= 300 && status <= 399
            && ::curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK
            && location != nullptr)
            response.redirect_url = location;
        return response;
    }

} // namespace

HttpResult<Response> send(const Request& request)
{
    if (auto missing = set_up_library())
        return std::unexpected(std::move(*missing));
    // Closed on return together with its connections, so each call connects anew.
    CurlEasy easy(::curl_easy_init());
    if (!easy)
        return std::unexpected(HttpError(HttpError::Kind::Setup, "curl_easy_init falhou", false));
    return perform(easy.get(), request);
}

// Defined here, so that the type holding the libcurl handle stays out of the header.
struct Session::Handle {
    CurlEasy easy;
};

// Defaulted here and not in the header, because destroying the owned Handle needs its complete
// type. A moved-from Session has no handle and opens a new one if it sends again.
Session::Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

HttpResult<Response> Session::send(const Request& request)
{
    if (auto missing = set_up_library())
        return std::unexpected(std::move(*missing));
    // Opened on the first request. If that fails, handle_ stays empty and the next call tries
    // again.
    if (!handle_) {
        CurlEasy easy(::curl_easy_init());
        if (!easy)
            return std::unexpected(HttpError(HttpError::Kind::Setup, "curl_easy_init falhou", false));
        handle_ = std::make_unique<Handle>(Handle { std::move(easy) });
    }
    // A failed request leaves the handle in place; perform() resets its options before and after
    // each use.
    return perform(handle_->easy.get(), request);
}

// Looks the phrase up from the number alone, not from what the server sent; an unlisted code gives
// an empty string, which status_line() relies on.
std::string reason_phrase(long status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return {};
    }
}

std::string status_line(long status)
{
    const std::string reason = reason_phrase(status);
    // 404 gives "404 Not Found"; 299, which has no phrase, gives just "299" with no trailing
    // blank.
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

} // namespace kestrun_core::http
