#include "shell/gtk/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "os/gobject_ptr.hpp"
#include "shell/gtk/download_file.hpp"

namespace qm::shell::gtk {
namespace {

using os::GCharPtr;

// Download bookkeeping: "failed" is followed by "finished", so the failure is remembered.
struct DownloadState {
    std::weak_ptr<ViewState> view;
    bool failed = false;
    std::string reserved;  // the file made to hold the name, until the engine writes it
    bool from_frame = false;
};

// The user's download folder, as the engine itself would pick it.
std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string path = folder ? folder : g_get_home_dir();
    g_mkdir_with_parents(path.c_str(), 0700);
    return path;
}

// The engine's own choice refuses a name that is taken and, in failing, deletes the file that
// had it. So the name is taken here first, by creating the file, and the engine is then allowed
// to write over that empty file of ours and nothing else.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* dl = static_cast<DownloadState*>(data);
    auto path = reserve_download_file(download_folder(), suggested ? suggested : "");
    if (!path) {
        std::fprintf(stderr, "download refused: %s\n", path.error().message.c_str());
        webkit_download_cancel(download);
        return TRUE;
    }
    dl->reserved = *path;
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path->c_str());
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    auto* dl = static_cast<DownloadState*>(data);
    dl->failed = true;
    // A download that fails before the engine opens its file leaves the empty reservation.
    struct stat info {};
    if (!dl->reserved.empty() && lstat(dl->reserved.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == 0) {
        unlink(dl->reserved.c_str());
    }
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* dl = static_cast<DownloadState*>(data);
    auto state = dl->view.lock();
    if (!state || !state->config.on_download)
        return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    WebKitURIRequest* request = webkit_download_get_request(download);
    event.url = request ? webkit_uri_request_get_uri(request) : "";
    event.success = !dl->failed;
    event.from_frame = dl->from_frame;
    if (WebKitURIResponse* response = webkit_download_get_response(download)) {
        const char* uri = webkit_uri_response_get_uri(response);
        const char* type = webkit_uri_response_get_mime_type(response);
        event.response_url = uri ? uri : "";
        event.mime_type = type ? type : "";
    }
    if (const char* destination = webkit_download_get_destination(download)) {
        // Older engines report a file URI, newer ones a path.
        if (g_str_has_prefix(destination, "file://")) {
            GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
            if (path)
                event.path = path.get();
        } else {
            event.path = destination;
        }
    }
    state->config.on_download(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto state = held(data);
    if (!state)
        return;
    if (state->config.on_download) {
        DownloadEvent event;
        event.kind = DownloadEvent::Kind::requested;
        WebKitURIRequest* request = webkit_download_get_request(download);
        event.url = request ? webkit_uri_request_get_uri(request) : "";
        if (!state->config.on_download(event)) {
            webkit_download_cancel(download);
            return;
        }
    }
    auto* dl = new DownloadState{state, false, {}, false};
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto& frames = state->frame_downloads;
    if (auto it = std::find(frames.begin(), frames.end(), asked ? asked : ""); it != frames.end()) {
        dl->from_frame = true;
        frames.erase(it);
    }
    ++state->downloads_in_flight;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), dl);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), dl);
    g_signal_connect_data(
        download, "finished", G_CALLBACK(on_download_finished), dl,
        [](gpointer p, GClosure*) {
            auto* done = static_cast<DownloadState*>(p);
            if (auto view = done->view.lock())
                --view->downloads_in_flight;
            delete done;
        },
        GConnectFlags(0));
}

}  // namespace

void connect_downloads(WebKitWebContext* context, const std::shared_ptr<ViewState>& state) {
    connect_weak(context, "download-started", G_CALLBACK(on_download_started), state);
}

}  // namespace qm::shell::gtk
