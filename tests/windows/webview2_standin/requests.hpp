/*
 * Request and response data is kept in plain fields and header lists, and COM objects hand it to
 * the program on demand. A raised request is wrapped in event args. The program reads it, puts a
 * response there and may take a deferral, and that response is then read back and logged. Header
 * lists are copied at each hand-over, so a collection or iterator keeps showing what it was
 * created with. Args classes take over the references passed to their constructors, and a
 * deferral's callback has to be set before the event is raised.
 */
#pragma once
// Web resources as the engine hands them to the program: requests, their headers, the responses
// the program makes, and the response the engine received; and the page's requests of filtered
// addresses that the scenario plays (requests.cpp).
#include <shlwapi.h>
#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "com.hpp"

namespace standin {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class HeaderIterator : public Object<Stub_ICoreWebView2HttpHeadersCollectionIterator> {
public:
    // The iterator owns a copy of the list, so it stays valid after the collection it came from is
    // released.
    explicit HeaderIterator(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2HttpHeadersCollectionIterator}),
          m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        // Past the end, or on an empty list, the call fails and leaves both outputs unwritten.
        if (m_at >= m_headers.size())
            return E_INVALIDARG;
        *name = co_string(m_headers[m_at].first);
        *value = co_string(m_headers[m_at].second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
        *has = m_at < m_headers.size();
        return S_OK;
    }
    // With two headers, the first call moves to index 1 and reports TRUE, the second moves to 2
    // and reports FALSE. Further calls stay at 2, so the index never passes the size.
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        if (m_at < m_headers.size())
            ++m_at;
        *has = m_at < m_headers.size();
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
    size_t m_at = 0;
};

// Header names compare without case, in requests and responses alike.
const std::string* find_header(const HeaderPairs& headers, LPCWSTR name);
// Returns the first match when a name occurs twice. When there is none, it returns the
// ERROR_NOT_FOUND code and leaves value unwritten.
HRESULT get_header(const HeaderPairs& headers, LPCWSTR name, LPWSTR* value);

class RequestHeaders : public Object<Stub_ICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2HttpRequestHeaders}), m_headers(std::move(headers)) {}
    // Each call creates an independent iterator that starts at the first header.
    HRESULT STDMETHODCALLTYPE
    GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(m_headers);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return get_header(m_headers, name, value);
    }
    // A missing name is a successful FALSE here, while GetHeader fails for it.
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = find_header(m_headers, name) ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class Request : public Object<Stub_ICoreWebView2WebResourceRequest> {
public:
    Request() : Object({&IID_ICoreWebView2WebResourceRequest}) {}
    std::string uri, method = "GET", body;
    // Decides whether get_Content gives a stream, whatever body holds: page_fetch can clear it
    // after a preflight while the text stays in body. With it set and an empty body, the program
    // still gets a stream request rather than a plain null.
    bool has_body = false;
    std::vector<std::pair<std::string, std::string>> headers;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
        *out = co_string(method);
        return S_OK;
    }
    // As the engine does for a request whose body it does not hand over: success, no stream.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        *out = has_body ? SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                            static_cast<UINT>(body.size()))
                        : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
        *out = new RequestHeaders(headers);
        return S_OK;
    }
};

// log_response and the CORS checks cast the interface pointer straight to this class, so a
// response put on the args must be one of these objects.
class Response : public Object<Stub_ICoreWebView2WebResourceResponse> {
public:
    Response() : Object({&IID_ICoreWebView2WebResourceResponse}) {}
    Ref<IStream> content;
    int status = 0;
    // headers is raw text with lines parted by CRLF, not a list of pairs; response_header splits
    // it when a name is looked up.
    std::string reason, headers;

    // Hands out the stored stream itself, so its read position is shared with read_all.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        return hand_out(content.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
        *out = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
        *out = co_string(reason);
        return S_OK;
    }
};

class ResourceRequestedArgs : public Object<Stub_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    // Adopts the request without adding a reference. A caller that goes on using its own must call
    // AddRef first, as raise_on_one does.
    explicit ResourceRequestedArgs(Request* request)
        : Object({&IID_ICoreWebView2WebResourceRequestedEventArgs}), request(request, false) {}
    Ref<Request> request;
    Ref<ICoreWebView2WebResourceResponse> response;
    // Has to be set before the event is raised, because GetDeferral passes it on as it stands
    // then. raise_on_one's callback holds a raw pointer to the args, since an owning one would
    // make a cycle.
    std::function<void()> on_complete;
    // Read once the handlers have returned: false means the response is final, true means the
    // answer waits for the deferral.
    bool deferred = false;

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        return hand_out<ICoreWebView2WebResourceRequest>(request.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        return hand_out(response.get(), out);
    }
    // A later call replaces the earlier response, and null removes it. Under a deferral, the value
    // present at completion is the one that counts.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        response = Ref<ICoreWebView2WebResourceResponse>(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        deferred = true;
        *out = new Deferral(on_complete);
        return S_OK;
    }
    // What kind of request it is (COREWEBVIEW2_WEB_RESOURCE_CONTEXT): the step's "context", by
    // default FETCH, the kind of a page's fetch(), which is how the bridge's calls come.
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = context;
        return S_OK;
    }
};

// Rewinds first, so an already read stream still yields its whole content: 100000 bytes arrive as
// 65536, then 34464, then a read of 0 ends the loop. A null stream gives an empty string, and a
// failed read ends with what was gathered so far.
std::string read_all(IStream* stream);
// A null response is logged as "none". Length and hashes are logged for a body of any size, the
// hex text only up to 65536 bytes.
void log_response(const std::string& url, ICoreWebView2WebResourceResponse* response,
                  bool deferred);

class ResponseHeaders : public Object<Stub_ICoreWebView2HttpResponseHeaders> {
public:
    explicit ResponseHeaders(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2HttpResponseHeaders}), m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return get_header(m_headers, name, value);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = find_header(m_headers, name) ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(m_headers);
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class ResponseView : public Object<Stub_ICoreWebView2WebResourceResponseView> {
public:
    explicit ResponseView(std::vector<std::pair<std::string, std::string>> headers)
        : Object({&IID_ICoreWebView2WebResourceResponseView}), m_headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
        *out = new ResponseHeaders(m_headers);
        return S_OK;
    }
    // The scenario's responses are the server's successes: 200 "OK" is the step's choice, not a
    // claim about the engine (ICoreWebView2WebResourceResponseView: the status and reason the
    // server sent).
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
        *out = 200;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
        *out = co_string("OK");
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class ResponseReceivedArgs : public Object<Stub_ICoreWebView2WebResourceResponseReceivedEventArgs> {
public:
    // Takes over one reference to each argument, to be released with the args.
    ResponseReceivedArgs(Request* request, ResponseView* response)
        : Object({&IID_ICoreWebView2WebResourceResponseReceivedEventArgs}),
          request(request, false),
          response(response, false) {}
    Ref<Request> request;
    Ref<ResponseView> response;
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        return hand_out<ICoreWebView2WebResourceRequest>(request.get(), out);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponseView** out) override {
        return hand_out<ICoreWebView2WebResourceResponseView>(response.get(), out);
    }
};

// A resource fetch of the page that has not reached the page yet.
struct PendingFetch {
    std::string url;
    // Set once the outcome is decided; a deferral completing afterwards then does nothing.
    bool settled = false;
    // For a held fetch, this and deliver each release the same extra reference to the args, so
    // only one of them may run, and only once.
    std::function<void()> on_cancel;
    // For a fetch the scenario holds: the answer reaches the page.
    std::function<void()> deliver;
};

}  // namespace standin
