/*
 * Answers a web context's custom-scheme requests through the handlers in the view state's setup.
 * Registration gives each scheme a heap-allocated binding, which the engine passes back with every
 * request for that scheme. The request's method, address, headers and body are copied into a
 * SchemeRequest, and the handler gets it together with a responder it may call later or from
 * another thread. The responder brings the answer to the loop thread, where it becomes a WebKit
 * response if the view still lives.
 */
#include "shell/gtk/scheme_requests.hpp"

#include <libsoup/soup.h>

#include "os/gobject_ptr.hpp"

namespace qm::shell::gtk {
namespace {

using os::GObjectPtr;

// The scheme handler's closure, owned by the web context.
struct SchemeBinding {
    std::weak_ptr<ViewState> state;
    std::function<void(SchemeRequest, SchemeResponder)> handler;
    Backend* backend;
};

std::string read_body(WebKitURISchemeRequest* request) {
    // Null for a request without a body, which then reads as an empty string.
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream)
        return body;
    char buffer[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<size_t>(n));
    }
    return body;
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
    // The body moves to the heap because the engine may still be reading the stream after this
    // function returns.
    auto* bytes = new std::string(std::move(response.body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {}));
    // The stream reads from `bytes` until it is finalised; tie their lifetimes together.
    g_object_set_data_full(G_OBJECT(stream.get()), "qm-body", bytes,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    GObjectPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                          nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // The engine takes the MIME type from the response's own property, so this header is set
        // there as well as in the list; header names compare without regard to case.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    auto state = binding->state.lock();
    // The context can outlive the window, so the state may be freed or merely marked destroyed.
    // The request is still finished, with an error, so that the page's load does not hang.
    if (!state || state->destroyed) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the web view is gone");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            req.headers[name] = value;
    }
    req.body = read_body(request);

    // The engine only lends the request for this call. This extra reference keeps it usable until
    // the last copy of the responder or of a posted delivery is gone.
    g_object_ref(request);
    auto held = std::shared_ptr<WebKitURISchemeRequest>(
        request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    Backend* backend = binding->backend;
    // Weak, so that an answer still pending does not keep a closed window's state alive.
    std::weak_ptr<ViewState> weak = state;
    SchemeResponder respond = [held, backend, weak](SchemeResponse response) {
        auto deliver = [held, weak, response = std::move(response)]() mutable {
            // Checked when the delivery runs, not when the handler answers: the window may close
            // while a posted delivery waits in the queue.
            if (auto alive = weak.lock(); alive && !alive->destroyed)
                finish_request(held.get(), std::move(response));
        };
        // On the loop thread the answer goes out at once, possibly before the handler has
        // returned.
        if (backend->on_loop_thread()) {
            deliver();
        } else {
            backend->post(std::move(deliver));
        }
    };
    binding->handler(std::move(req), std::move(respond));
}

}  // namespace

void register_schemes(WebKitWebContext* context, const std::shared_ptr<ViewState>& state,
                      Backend& backend) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto& [scheme, handler] : state->setup.schemes) {
        // The binding keeps its own copy of the handler and a weak reference to the state; the
        // backend is a bare pointer, so it must outlive the context and any responder still held.
        auto* binding = new SchemeBinding{state, handler, &backend};
        webkit_web_context_register_uri_scheme(
            context, scheme.c_str(), on_scheme_request, binding,
            [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
        // Pages of the hosted origin reach these schemes with fetch(): they must be CORS-capable
        // and count as secure, or mixed-content rules would block them from https pages.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
}

}  // namespace qm::shell::gtk
