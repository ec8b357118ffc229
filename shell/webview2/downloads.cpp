#include "shell/webview2/downloads.hpp"

#include <algorithm>
#include <string>

#include "shell/webview2/handler.hpp"

namespace qm::shell::wv2 {
namespace {

// A download has ended when it completed or was interrupted for good; an interrupted one that
// can resume (paused, or waiting for the network) has not.
void on_download_state_changed(const StatePtr& state, ICoreWebView2DownloadOperation* operation,
                               const DownloadEvent& started) {
    COREWEBVIEW2_DOWNLOAD_STATE now{};
    if (FAILED(operation->get_State(&now)) || now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS)
        return;
    if (now == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
        BOOL can_resume = FALSE;
        if (SUCCEEDED(operation->get_CanResume(&can_resume)) && can_resume)
            return;
    }
    // Keep the operation alive through this call; drop our hold.
    ComPtr<ICoreWebView2DownloadOperation> self(operation);
    std::erase_if(state->downloads,
                  [operation](const auto& held) { return held.Get() == operation; });
    if (!state->config.on_download)
        return;
    DownloadEvent finished = started;
    finished.kind = DownloadEvent::Kind::finished;
    finished.success = now == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
    LPWSTR path = nullptr;
    if (SUCCEEDED(operation->get_ResultFilePath(&path))) {
        std::string saved = take(path);
        if (!saved.empty())
            finished.path = std::move(saved);
    }
    (void)state->config.on_download(finished);
}

}  // namespace

// Asked when a download starts; told when it ends.
void on_download_starting(const StatePtr& state, ICoreWebView2DownloadStartingEventArgs* args) {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    if (FAILED(args->get_DownloadOperation(operation.GetAddressOf())) || !operation)
        return;
    LPWSTR uri = nullptr;
    std::string url = SUCCEEDED(operation->get_Uri(&uri)) ? take(uri) : "";
    if (state->config.on_download) {
        DownloadEvent requested;
        requested.kind = DownloadEvent::Kind::requested;
        requested.url = url;
        if (!state->config.on_download(requested)) {
            args->put_Cancel(TRUE);
            return;
        }
    }
    // What the engine tells of its source. It names no frame: a download that answers a
    // frame's navigation is told by its address.
    DownloadEvent started;
    started.url = url;
    LPWSTR type = nullptr;
    if (SUCCEEDED(operation->get_MimeType(&type)))
        started.mime_type = take(type);
    std::string asked = url.substr(0, std::min(url.find('#'), url.size()));
    if (auto it =
            std::ranges::find(state->frame_navigations, asked, &ViewState::FrameNavigation::url);
        it != state->frame_navigations.end()) {
        started.from_frame = true;
        state->frame_navigations.erase(it);
    }
    // The engine's default path stands: the user's download folder.
    std::weak_ptr<ViewState> weak = state;
    EventRegistrationToken token{};
    operation->add_StateChanged(
        make_handler<ICoreWebView2StateChangedEventHandler>(
            IID_ICoreWebView2StateChangedEventHandler,
            [weak, started](ICoreWebView2DownloadOperation* sender, IUnknown*) -> HRESULT {
                if (auto alive = weak.lock(); alive && !alive->destroyed && sender)
                    on_download_state_changed(alive, sender, started);
                return S_OK;
            })
            .Get(),
        &token);
    state->downloads.push_back(operation);
}

}  // namespace qm::shell::wv2
