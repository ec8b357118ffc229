#include "shell/webview2/schemes.hpp"

#include <shlwapi.h>

#include "base/http_status.hpp"
#include "base/text.hpp"

namespace qm::shell::wv2 {
namespace {

constexpr wchar_t kServerError[] = L"Internal Server Error";

// The engine's response for `response`; null when it cannot be built (a body too large for a
// memory stream, text that does not convert).
ComPtr<ICoreWebView2WebResourceResponse> build_response(ICoreWebView2Environment* environment,
                                                        const SchemeResponse& response) {
    ComPtr<ICoreWebView2WebResourceResponse> reply;
    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                  static_cast<UINT>(response.body.size())));
    std::string headers;
    for (const auto& [name, value] : response.headers) {
        if (!headers.empty())
            headers += "\r\n";
        headers += name + ": " + value;
    }
    auto wide_headers = utf8_to_utf16(headers);
    auto wide_reason = utf8_to_utf16(http_reason_phrase(response.status));
    if (!body || !wide_headers || !wide_reason ||
        FAILED(environment->CreateWebResourceResponse(body.Get(), response.status,
                                                      wide(*wide_reason), wide(*wide_headers),
                                                      reply.GetAddressOf())))
        return nullptr;
    return reply;
}

// A bare 500: no body and no access-control header, so a page of another origin sees only a
// failed request.
ComPtr<ICoreWebView2WebResourceResponse> bare_failure(ICoreWebView2Environment* environment) {
    ComPtr<ICoreWebView2WebResourceResponse> reply;
    environment->CreateWebResourceResponse(nullptr, 500, kServerError, L"", reply.GetAddressOf());
    return reply;
}

// A scheme request waiting for its answer. The answer may come from any thread; the engine's
// objects are touched only on the loop thread.
struct PendingResponse {
    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
    ComPtr<ICoreWebView2Deferral> deferral;
    std::weak_ptr<ViewState> view;
    bool answered = false;

    void deliver(const SchemeResponse& response) {
        if (answered)
            return;
        answered = true;
        complete(view.lock(), args, deferral, &response);
    }

    // Answers with `response`, or with a bare 500 when that cannot be built or is null: a
    // deferral completed without a response sends the request on to the network, where
    // *.localhost reaches whatever listens on this machine.
    static void complete(const std::shared_ptr<ViewState>& state,
                         const ComPtr<ICoreWebView2WebResourceRequestedEventArgs>& args,
                         const ComPtr<ICoreWebView2Deferral>& deferral,
                         const SchemeResponse* response) {
        if (state && state->alive() && state->environment) {
            ComPtr<ICoreWebView2WebResourceResponse> reply;
            if (response)
                reply = build_response(state->environment.Get(), *response);
            if (!reply)
                reply = bare_failure(state->environment.Get());
            if (reply)
                args->put_Response(reply.Get());
        }
        deferral->Complete();
    }

    // Leaves the request open until the web view goes, as the other backends do: the page gets
    // neither a reply nor a network error. Of too many, the oldest is closed with a bare 500,
    // which the page cannot read (it is always of another origin).
    void hold_open() {
        static constexpr size_t kMaxUnanswered = 64;
        answered = true;
        auto state = view.lock();
        if (!state || !state->alive()) {
            deferral->Complete();
            return;
        }
        if (state->unanswered.size() == kMaxUnanswered) {
            auto [old_args, old_deferral] = std::move(state->unanswered.front());
            state->unanswered.pop_front();
            complete(state, old_args, old_deferral, nullptr);
        }
        state->unanswered.emplace_back(args, deferral);
    }
};

// Reads a request body; nullopt when the stream fails part-way.
// The body as the engine holds it, in its own memory: no more than `limit` bytes are copied.
Result<std::string> read_stream(IStream* stream, size_t limit) {
    std::string out;
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[16384];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
        if (FAILED(hr))
            return fail("could not read the request's body: " + hresult_text(hr));
        if (out.size() + got > limit)
            return fail(body_too_large(limit));
        out.append(buffer, got);
        if (got == 0 || hr != S_OK)
            break;
    }
    return out;
}

Headers read_headers(ICoreWebView2WebResourceRequest* request) {
    Headers out;
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (FAILED(request->get_Headers(headers.GetAddressOf())) || !headers ||
        FAILED(headers->GetIterator(it.GetAddressOf())) || !it)
        return out;
    BOOL has_current = FALSE;
    while (SUCCEEDED(it->get_HasCurrentHeader(&has_current)) && has_current) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
            out[take(name)] = take(value);
        BOOL has_next = FALSE;
        if (FAILED(it->MoveNext(&has_next)) || !has_next)
            break;
    }
    return out;
}

}  // namespace

// Registered before the web view's first navigation, as the reference asks ("To receive all
// raised events filters have to be added before main page navigation":
// ICoreWebView2_22::AddWebResourceRequestedFilterWithRequestSourceKinds); one added later may miss
// the workers' requests, which would then reach the network, where *.localhost is whatever
// listens on this machine. Every web view covers workers: one that took them over when another
// closed would come too late.
Result<void> add_scheme_filters(ViewState& state) {
    // The web view was refused unless it has this interface: the older filter call sees
    // documents only, and a worker's request would pass by the handler and reach the network.
    auto webview22 = query<ICoreWebView2_22>(state.webview, IID_ICoreWebView2_22);
    if (!webview22)
        return fail("the web view cannot filter requests by their source");
    for (const auto& [scheme, handler] : state.setup.schemes) {
        auto filter = utf8_to_utf16(scheme_origin(SchemeUrlForm::http_localhost, scheme) + "/*");
        if (!filter)
            return std::unexpected(filter.error());
        HRESULT hr = webview22->AddWebResourceRequestedFilterWithRequestSourceKinds(
            wide(*filter), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
        if (FAILED(hr))
            return fail("could not register the scheme " + scheme + ": " + hresult_text(hr));
    }
    return {};
}

namespace {

// A shared or service worker runs apart from any page, and its requests are raised on every web
// view of the environment whose filter covers workers (WebView2Feedback #2499): each window
// would run the call. No worker is a caller of the program's schemes (the page scripts that
// carry the invoke key run in documents only), so every web view refuses them alike, at once.
bool from_a_worker(ICoreWebView2WebResourceRequestedEventArgs* args) {
    auto second = query<ICoreWebView2WebResourceRequestedEventArgs2>(
        ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(args),
        IID_ICoreWebView2WebResourceRequestedEventArgs2);
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind =
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    return second && SUCCEEDED(second->get_RequestedSourceKind(&kind)) &&
           (kind & (COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER |
                    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER));
}

}  // namespace

void on_web_resource_requested(const std::shared_ptr<ViewState>& state,
                               ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.GetAddressOf())) || !request)
        return;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri)))
        return;
    SchemeRequest req;
    req.url = take(uri);
    const SchemeHandler* handler = nullptr;
    for (const auto& [scheme, scheme_handler] : state->setup.schemes) {
        std::string prefix = scheme_origin(SchemeUrlForm::http_localhost, scheme) + "/";
        if (req.url.size() >= prefix.size() && iequals(req.url.substr(0, prefix.size()), prefix)) {
            handler = &scheme_handler;
            break;
        }
    }
    if (!handler)
        return;
    if (from_a_worker(args)) {
        if (state->environment) {
            SchemeResponse refused{403, {}, {}};
            if (auto reply = build_response(state->environment.Get(), refused))
                args->put_Response(reply.Get());
        }
        return;
    }
    ComPtr<ICoreWebView2Deferral> deferral;
    if (FAILED(args->GetDeferral(deferral.GetAddressOf())) || !deferral)
        return;
    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> held(args);

    LPWSTR method = nullptr;
    req.method = SUCCEEDED(request->get_Method(&method)) ? take(method) : "GET";
    req.headers = read_headers(request.Get());
    ComPtr<IStream> content;
    bool has_body = SUCCEEDED(request->get_Content(content.GetAddressOf())) && content;
    if (has_body) {
        // Read only if the handler wants it, once it has judged the request's head; the handler
        // runs on the loop, where the engine's objects belong.
        req.body = RequestBody::from_reader([content](size_t limit, RequestBody::Done done) {
            done(read_stream(content.Get(), limit));
        });
    }
    // A page's call that arrives without what it needs is failed without an access-control
    // header, so that the page's request fails and the page sends the call again over the
    // message channel, where the engine itself names the calling document:
    // - the engine hands some cross-origin posts over without their body; read as empty, a JSON
    //   call would run without its arguments and a binary one with no bytes;
    // - the request the event shows may lack the headers the network stack adds later, Origin
    //   among them, and a call is judged by the document that made it: it is never guessed.
    if (iequals(req.method, "POST") &&
        (!has_body || req.headers.find("Origin") == req.headers.end()))
        return PendingResponse::complete(state, held, deferral, nullptr);

    // The last owner may be a worker thread; the engine's objects are released on the loop.
    // A request nobody answered is held open rather than let fall through to the network.
    Backend* backend = state->backend;
    auto pending = std::shared_ptr<PendingResponse>(
        new PendingResponse{held, deferral, state, false}, [backend](PendingResponse* p) {
            auto finish = [p] {
                if (!p->answered)
                    p->hold_open();
                delete p;
            };
            if (backend->on_loop_thread()) {
                finish();
            } else if (!backend->post(finish)) {
                // The loop is gone and the process with it: the engine's objects stay as they are.
            }
        });
    SchemeResponder respond = [pending, backend](SchemeResponse response) {
        if (backend->on_loop_thread()) {
            pending->deliver(response);
        } else {
            backend->post(
                [pending, response = std::move(response)] { pending->deliver(response); });
        }
    };
    // The handler runs from the loop, not inside the engine's event: the engine's other events
    // wait for as long as this one runs.
    std::weak_ptr<ViewState> weak = state;
    backend->post([weak, handler, req = std::move(req), respond = std::move(respond)]() mutable {
        auto alive = weak.lock();
        if (alive && alive->alive())
            (*handler)(std::move(req), std::move(respond));
    });
}

}  // namespace qm::shell::wv2
