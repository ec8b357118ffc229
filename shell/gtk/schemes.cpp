#include "shell/gtk/schemes.hpp"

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

// One body being read: the engine may still be receiving it, so nothing here waits for it. A
// pollable stream is read for as long as it has bytes, the rest of the time the loop runs on.
struct BodyRead {
    GObjectPtr<GInputStream> stream;
    std::shared_ptr<WebKitURISchemeRequest> request;  // the stream belongs to it
    size_t limit = 0;
    std::string body;
    RequestBody::Done done;

    void finish(Result<std::string> result) {
        auto callback = std::move(done);
        callback(std::move(result));
    }
    // Takes what came; false once the read is over, one way or the other.
    bool take(const char* bytes, size_t size) {
        if (size == 0) {
            finish(std::move(body));
            return false;
        }
        if (body.size() + size > limit) {
            finish(fail(body_too_large(limit)));
            return false;
        }
        body.append(bytes, size);
        return true;
    }
};

constexpr size_t kChunk = 64 * 1024;

Error read_failed(GError* error) {
    Error out{std::string("could not read the request's body: ") + error->message};
    g_error_free(error);
    return out;
}

void read_on(std::unique_ptr<BodyRead> read);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes)
        return read->finish(std::unexpected(read_failed(error)));
    gsize size = 0;
    auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    bool more = read->take(chunk, size);
    g_bytes_unref(bytes);
    if (more)
        read_on(std::move(read));
}

gboolean on_readable(GObject*, gpointer data) {
    read_on(std::unique_ptr<BodyRead>(static_cast<BodyRead*>(data)));
    return G_SOURCE_REMOVE;
}

void read_on(std::unique_ptr<BodyRead> read) {
    GInputStream* stream = read->stream.get();
    if (!G_IS_POLLABLE_INPUT_STREAM(stream) ||
        !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
        g_input_stream_read_bytes_async(stream, kChunk, G_PRIORITY_DEFAULT, nullptr, on_chunk,
                                        read.release());
        return;
    }
    auto* pollable = G_POLLABLE_INPUT_STREAM(stream);
    // Bodies are read on the loop thread only: one buffer serves every call, none is allocated
    // per call.
    static char buffer[kChunk];
    for (;;) {
        GError* error = nullptr;
        gssize n = g_pollable_input_stream_read_nonblocking(pollable, buffer, sizeof buffer,
                                                            nullptr, &error);
        if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(error);
            GSource* source = g_pollable_input_stream_create_source(pollable, nullptr);
            g_source_set_callback(source, G_SOURCE_FUNC(on_readable), read.release(), nullptr);
            g_source_attach(source, nullptr);
            g_source_unref(source);
            return;
        }
        if (n < 0)
            return read->finish(std::unexpected(read_failed(error)));
        if (!read->take(buffer, static_cast<size_t>(n)))
            return;
    }
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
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
    if (!state || state->destroyed) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the web view is gone");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // A window a page opened shares the context, and so these handlers, with its opener; the
    // handlers answer for the opener's window alone, whose grants a popup does not have.
    if (webkit_uri_scheme_request_get_web_view(request) != state->view) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                            "not a request of this window");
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
    g_object_ref(request);
    ++state->open_scheme_requests;
    auto held = std::shared_ptr<WebKitURISchemeRequest>(
        request, [counted = std::weak_ptr<ViewState>(state)](WebKitURISchemeRequest* r) {
            if (auto alive = counted.lock())
                --alive->open_scheme_requests;
            g_object_unref(r);
        });
    // Read only if the handler wants it, once it has judged the request's head.
    req.body = RequestBody::from_reader([held](size_t limit, RequestBody::Done done) {
        GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(held.get()));
        if (!stream)
            return done(std::string());
        read_on(std::unique_ptr<BodyRead>(
            new BodyRead{std::move(stream), held, limit, {}, std::move(done)}));
    });
    Backend* backend = binding->backend;
    std::weak_ptr<ViewState> weak = state;
    SchemeResponder respond = [held, backend, weak](SchemeResponse response) {
        auto deliver = [held, weak, response = std::move(response)]() mutable {
            if (auto alive = weak.lock(); alive && !alive->destroyed)
                finish_request(held.get(), std::move(response));
        };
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
