#include "requests.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "controller.hpp"
#include "steps.hpp"
#include "web_view.hpp"

namespace standin {

// Header names compare without case, in requests and responses alike.
const std::string* find_header(const HeaderPairs& headers, LPCWSTR name) {
    std::string wanted = narrow(name);
    for (auto& [n, v] : headers) {
        if (lstrcmpiA(n.c_str(), wanted.c_str()) == 0)
            return &v;
    }
    return nullptr;
}

HRESULT get_header(const HeaderPairs& headers, LPCWSTR name, LPWSTR* value) {
    const std::string* found = find_header(headers, name);
    if (!found)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_string(*found);
    return S_OK;
}

std::string read_all(IStream* stream) {
    std::string out;
    if (!stream)
        return out;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string buffer(1 << 16, '\0');
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
        if (FAILED(hr) || got == 0)
            break;
        out.append(buffer.data(), got);
    }
    return out;
}

void log_response(const std::string& url, ICoreWebView2WebResourceResponse* response,
                  bool deferred) {
    if (!response) {
        log("\"event\":\"response\",\"url\":" + quote(url) +
            ",\"none\":true,\"deferred\":" + (deferred ? "true" : "false"));
        return;
    }
    auto* ours = static_cast<Response*>(response);
    std::string body = read_all(ours->content.get());
    std::string fields =
        "\"event\":\"response\",\"during_event\":" + during_event() + ",\"url\":" + quote(url) +
        ",\"status\":" + std::to_string(ours->status) + ",\"reason\":" + quote(ours->reason) +
        ",\"headers\":" + quote(ours->headers) + ",\"length\":" + std::to_string(body.size()) +
        ",\"fnv\":" + quote(fnv(body)) + ",\"sha256\":" + quote(sha256(body));
    if (body.size() <= 65536)
        fields += ",\"body_hex\":" + quote(hex(body));
    log(fields);
}

// --- a page's request for a filtered address -------------------------------------------------

namespace {

// Where a request comes from, as ICoreWebView2WebResourceRequestedEventArgs2 reports it.
COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source_kind(const std::string& source) {
    if (source == "shared-worker")
        return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER;
    if (source == "service-worker")
        return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;
    return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
}

class SourcedRequestedArgs : public ResourceRequestedArgs {
public:
    SourcedRequestedArgs(Request* request, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind)
        : ResourceRequestedArgs(request), m_kind(kind) {
        m_second.owner = this;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out && IsEqualIID(riid, IID_ICoreWebView2WebResourceRequestedEventArgs2)) {
            *out = static_cast<ICoreWebView2WebResourceRequestedEventArgs2*>(&m_second);
            AddRef();
            return S_OK;
        }
        return ResourceRequestedArgs::QueryInterface(riid, out);
    }

private:
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS m_kind;
    // The second interface of the same object, its IUnknown forwarded to the first.
    struct Second : Stub_ICoreWebView2WebResourceRequestedEventArgs2 {
        SourcedRequestedArgs* owner = nullptr;
        SourcedRequestedArgs* self() { return owner; }
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
            return self()->QueryInterface(riid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self()->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self()->Release(); }
        HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
            return self()->get_Request(out);
        }
        HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
            return self()->get_Response(out);
        }
        HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
            return self()->put_Response(value);
        }
        HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
            return self()->GetDeferral(out);
        }
        HRESULT STDMETHODCALLTYPE
        get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
            return self()->get_ResourceContext(out);
        }
        HRESULT STDMETHODCALLTYPE
        get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override {
            *out = self()->m_kind;
            return S_OK;
        }
    } m_second;
};

using Answer = Ref<ICoreWebView2WebResourceResponse>;

struct RequestStep {
    Ref<WebView> webview;
    std::string source;
    UINT wait_ms;
    // The page reads the answer only at the step release-fetches (a body that takes its time to
    // arrive), and the step ends at once: a fetch still pending while the following steps run.
    bool hold = false;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
};

// A request goes to the program only when one of its filters covers the address and where the
// request comes from. The older AddWebResourceRequestedFilter sees documents only ("does not
// behave as expected for iframes": learn.microsoft.com, CoreWebView2.AddWebResourceRequestedFilter
// Method); ICoreWebView2_22's filter names the sources it covers: documents (with dedicated
// workers and iframes), shared workers, service workers
// (COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS).
// The filter's resource context must match the request's as well, ALL matching every one
// (ICoreWebView2::AddWebResourceRequestedFilter: "a resource context that matches this filter's
// resource context").
bool filtered(const WebView& webview, const std::string& url, const std::string& source,
              COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    auto wanted = static_cast<unsigned>(source_kind(source));
    bool cross_origin_frame = source == "frame";
    for (size_t i = 0; i < webview.filters.size(); ++i) {
        if (webview.filter_contexts[i] != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL &&
            webview.filter_contexts[i] != context)
            continue;
        std::string prefix = webview.filters[i].substr(0, webview.filters[i].find('*'));
        unsigned kinds = webview.filter_kinds[i];
        bool older = kinds == 0;
        if (older && (cross_origin_frame || wanted != 1))
            continue;
        if (!older && !(kinds & wanted))
            continue;
        if (url.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Raises WebResourceRequested and hands what the program answered to `then`: the response, or
// null with why ("unfiltered": it went on to the network; "pending": no answer in time).
void raise_on_one(const RequestStep& step, Ref<Request> request,
                  std::function<void(Answer, const char*)> then);

// A shared or service worker runs apart from any page, and "its WebResourceRequested will be
// raised for all CoreWebView2s that have appropriate filters added in the corresponding
// CoreWebView2Environment" (WebView2Feedback #2499, the API review of the source kinds): each
// such web view gets the event, one after the other; the first answer is the worker's.
void raise_resource_request(const RequestStep& step, Ref<Request> request,
                            std::function<void(Answer, const char*)> then) {
    if (step.source != "shared-worker" && step.source != "service-worker")
        return raise_on_one(step, std::move(request), std::move(then));
    std::vector<Ref<WebView>> views;
    for (const auto& controller : g_controllers) {
        WebView* view = controller->webview.get();
        if (!view->closed && filtered(*view, request->uri, step.source, step.context))
            views.emplace_back(view);
    }
    if (views.empty())
        return raise_on_one(step, std::move(request), std::move(then));
    auto first = std::make_shared<std::pair<Answer, std::string>>();
    auto next = std::make_shared<std::function<void(size_t)>>();
    // Each answer's callback holds the chain; the chain holds itself only weakly.
    std::weak_ptr<std::function<void(size_t)>> chain = next;
    *next = [views, request, step, then, first, chain](size_t i) {
        if (i == views.size())
            return then(first->first, first->second.c_str());
        RequestStep on{views[i], step.source, step.wait_ms, step.hold, step.context};
        raise_on_one(on, request,
                     [first, next = chain.lock(), i](Answer answer, const char* outcome) {
                         if (i == 0)
                             *first = {answer, outcome};
                         (*next)(i + 1);
                     });
    };
    (*next)(0);
}

void raise_on_one(const RequestStep& step, Ref<Request> request,
                  std::function<void(Answer, const char*)> then) {
    std::string url = request->uri;
    if (!filtered(*step.webview.get(), url, step.source, step.context)) {
        log("\"event\":\"response\",\"url\":" + quote(url) + ",\"unfiltered\":true");
        then(Answer(), "unfiltered");
        return;
    }
    request.get()->AddRef();
    Ref<ResourceRequestedArgs> args(
        new SourcedRequestedArgs(request.get(), source_kind(step.source)), false);
    args->context = step.context;
    auto finished = std::make_shared<bool>(false);
    ResourceRequestedArgs* raw = args.get();
    auto fetch = std::make_shared<PendingFetch>();
    fetch->url = url;
    bool hold = step.hold;
    // The answer as it stood at Complete() is what reaches the page, later.
    args->on_complete = [finished, url, raw, then, fetch, hold] {
        if (*finished || fetch->settled)
            return;
        *finished = true;
        if (hold)
            return;
        fetch->settled = true;
        Answer answer(raw->response.get());
        Runtime::get().post([url, answer, then] {
            log_response(url, answer.get(), true);
            then(answer, "answered");
        });
    };
    auto* sender = static_cast<ICoreWebView2*>(step.webview.get());
    step.webview->resource_requested.raise(
        sender, static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
    if (hold) {
        if (!args->deferred)
            *finished = true;
        args.get()->AddRef();
        fetch->deliver = [finished, url, raw] {
            if (*finished)
                log_response(url, raw->response.get(), raw->deferred);
            else
                log("\"event\":\"response\",\"url\":" + quote(url) + ",\"pending\":true");
            raw->Release();
        };
        fetch->on_cancel = [raw] { raw->Release(); };
        step.webview->fetches.push_back(fetch);
        then(Answer(), "held");
        return;
    }
    if (!args->deferred) {
        *finished = true;
        log_response(url, args->response.get(), false);
        then(args->response, "answered");
        return;
    }
    // Held open: the step ends when the deferral completes, the wait runs out or Stop() cancels
    // the fetch; the args stay alive with the deferral.
    fetch->on_cancel = [finished, then] {
        if (!*finished) {
            *finished = true;
            then(Answer(), "cancelled");
        }
    };
    step.webview->fetches.push_back(fetch);
    args.get()->AddRef();
    Runtime::get().after(step.wait_ms, [finished, url, raw, then] {
        if (!*finished) {
            *finished = true;
            log("\"event\":\"response\",\"url\":" + quote(url) + ",\"pending\":true");
            then(Answer(), "pending");
        }
        raw->Release();
    });
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string origin_of(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    return url.substr(0, url.find('/', scheme + 3));
}

std::optional<std::string> response_header(ICoreWebView2WebResourceResponse* response,
                                           const std::string& name) {
    auto* ours = static_cast<Response*>(response);
    size_t start = 0;
    const std::string& all = ours->headers;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        start = end + 2;
    }
    return std::nullopt;
}

// The CORS check of the WHATWG Fetch standard ("CORS check"), for a request whose credentials
// mode is not "include" (fetch()'s default, "same-origin", across origins): the response's
// Access-Control-Allow-Origin is "*" or the request's origin.
bool cors_check(ICoreWebView2WebResourceResponse* response, const std::string& origin) {
    auto allowed = response_header(response, "Access-Control-Allow-Origin");
    return allowed && (*allowed == "*" || *allowed == origin);
}

// The header names of `headers` that make a cross-origin request need a preflight: every name
// that is not a CORS-safelisted request-header (Fetch standard, 2.2.2), Content-Type counted
// unless its value is one of the three a form may send. Lower-case and sorted, as the
// preflight's Access-Control-Request-Headers lists them (Fetch standard, 4.8).
std::vector<std::string> cors_unsafe_names(const HeaderPairs& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) {
        std::string n = lower(name);
        if (n == "accept" || n == "accept-language" || n == "content-language" || n == "origin")
            continue;
        if (n == "content-type") {
            std::string essence = lower(value.substr(0, value.find(';')));
            if (essence == "application/x-www-form-urlencoded" ||
                essence == "multipart/form-data" || essence == "text/plain")
                continue;
        }
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a page's fetch() of a filtered address becomes. Across origins with headers of its own,
// a CORS-preflight request (OPTIONS) comes first (Fetch standard, 4.8), and the engine raises
// WebResourceRequested for it as for any other request (WebView2Feedback #1911, #2847). Headers
// that the network stack adds may be missing from the request the event shows (learn.microsoft.com,
// ICoreWebView2WebResourceRequestedEventHandler: "This may not contain any request headers that
// are added by the network stack"): with origin_header "network", Origin is one of them.
// Logs {"event":"fetch"} with what the page's promise does: "ok" with the status, or "failed"
// with why (a failed fetch is what makes the page's script send the call as a message instead).
void page_fetch(const RequestStep& step, Ref<Request> request, const std::string& page,
                bool network_adds_origin, std::function<void()> done) {
    std::string url = request->uri;
    auto finish = [url, page, done](Answer answer, const char* outcome) {
        std::string record = "\"event\":\"fetch\",\"url\":" + quote(url);
        if (!answer)
            record += ",\"failed\":" + quote(outcome);
        else if (!cors_check(answer.get(), page))
            record += ",\"failed\":\"cors\"";
        else
            record += ",\"ok\":true,\"status\":" +
                      std::to_string(static_cast<Response*>(answer.get())->status);
        log(record);
        done();
    };
    auto unsafe = cors_unsafe_names(request->headers);
    if (!network_adds_origin)
        request->headers.emplace_back("Origin", page);
    bool simple_method =
        request->method == "GET" || request->method == "HEAD" || request->method == "POST";
    if (origin_of(url) == page || (simple_method && unsafe.empty())) {
        raise_resource_request(step, request, finish);
        return;
    }
    Runtime& runtime = Runtime::get();
    // Field behaviour, played as settings: a preflight the engine leaves pending, the page's
    // fetch never settling and the call never reaching the program (WebView2Feedback #1911).
    if (!runtime.setting("preflight-pending").empty()) {
        log("\"event\":\"fetch\",\"url\":" + quote(url) + ",\"pending\":true");
        done();
        return;
    }
    Ref<Request> preflight(new Request, false);
    preflight->uri = url;
    preflight->method = "OPTIONS";
    std::string names;
    for (const auto& name : unsafe)
        names += (names.empty() ? "" : ",") + name;
    preflight->headers = {{"Access-Control-Request-Method", request->method},
                          {"Access-Control-Request-Headers", names}};
    if (!network_adds_origin)
        preflight->headers.emplace_back("Origin", page);
    raise_resource_request(
        step, preflight,
        [step, request, page, unsafe, finish, url, done](Answer answer, const char* outcome) {
            // A preflight passes with an ok status, the CORS check, and every name of its request
            // listed in Access-Control-Allow-Headers, or "*" there (Fetch standard, 4.8).
            bool passed = false;
            if (answer) {
                int status = static_cast<Response*>(answer.get())->status;
                std::string listed = lower(
                    response_header(answer.get(), "Access-Control-Allow-Headers").value_or(""));
                passed = status >= 200 && status <= 299 && cors_check(answer.get(), page);
                for (const auto& name : unsafe) {
                    if (!passed || listed == "*")
                        break;
                    passed = ("," + listed + ",").find("," + name + ",") != std::string::npos;
                }
            }
            if (!passed) {
                log("\"event\":\"fetch\",\"url\":" + quote(url) +
                    ",\"failed\":" + quote(answer ? "preflight" : outcome));
                done();
                return;
            }
            // Field behaviour, played as a setting: after a preflight the program answered, the
            // request that follows reaches it without its body (WebView2Feedback #2943).
            if (!Runtime::get().setting("body-dropped-after-preflight").empty())
                request->has_body = false;
            raise_resource_request(step, request, finish);
        });
}

// A step's "context": "document", "script", "stylesheet", "image" or "fetch" (the default).
COREWEBVIEW2_WEB_RESOURCE_CONTEXT resource_context(const std::string& name) {
    static const std::pair<const char*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> names[] = {
        {"document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
        {"script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
        {"stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
        {"image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE}};
    for (const auto& [text, context] : names) {
        if (name == text)
            return context;
    }
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
}

// A step's "headers": an object of names and values, in the order of their names.
HeaderPairs header_list(const qm::Json& json) {
    HeaderPairs out;
    auto headers = json.find("headers");
    if (headers == json.end() || !headers->is_object())
        return out;
    for (const auto& [name, value] : headers->items())
        out.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

}  // namespace

void step_request(WebView& webview, const std::string& rest, const Done& done) {
    qm::Json json = step_json(rest);
    Ref<Request> request(new Request, false);
    request->uri = field(json, "url");
    request->method = field(json, "method", "GET");
    request->headers = header_list(json);
    request->body = field(json, "body");
    if (int repeat = std::atoi(field(json, "body_repeat", "0").c_str()); repeat > 0) {
        std::string unit = request->body;
        request->body.clear();
        for (int i = 0; i < repeat; ++i)
            request->body += unit;
    }
    request->has_body = field(json, "no_body") != "true";
    RequestStep step{Ref<WebView>(&webview), field(json, "source", "document"),
                     static_cast<UINT>(std::atoi(field(json, "wait_ms", "5000").c_str())),
                     field(json, "hold") == "true", resource_context(field(json, "context"))};
    if (field(json, "page").empty()) {
        raise_resource_request(step, request, [done](Answer, const char*) { done(); });
        return;
    }
    page_fetch(step, request, field(json, "page"), field(json, "origin_header") == "network", done);
}

// The fetches held open ("hold": true) reach the page.
void step_release_fetches(WebView& webview, const std::string&, const Done& done) {
    auto held = std::exchange(webview.fetches, {});
    for (auto& fetch : held) {
        if (fetch->settled)
            continue;
        fetch->settled = true;
        if (fetch->deliver)
            fetch->deliver();
        else
            webview.fetches.push_back(fetch);
    }
    done();
}

}  // namespace standin
