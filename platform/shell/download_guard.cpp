// What a web view may download: only from the addresses its window may show.
//
// WebKit fetches a download itself, outside the navigation policy: the
// context menu's download items start one with no navigation decision and
// send the request before the web context hears of it, and a download
// follows its server's redirects without asking anyone. So the menu offers
// no download item for an address the window may not show, and any download
// that still comes from, or ends at, such an address is cancelled once the
// web context hears of it or at the latest when its answer comes, before a
// byte is written. The pages' own downloads pass the navigation policy
// before they start (an attachment is an answer that it let through; a link
// with the download attribute is decided as a navigation, honoured by WebKit
// for the page's own origin only and turned back into a navigation when a
// redirect leaves that origin), and keep WebKit's handling.
#include <array>
#include <utility>

#include "platform/shell/internal.h"

namespace karvo::shell {
namespace {

constexpr const char* guarded_key = "karvo-downloads-guarded";

// A download that no window started has no policy that lets it through.
bool may_download(WebKitWebView* view, const char* address) { return view && may_show(view, address); }

// The stock menu items that fetch an address into a file, each with the
// address it fetches.
using HitAddress = const gchar* (*)(WebKitHitTestResult*);
constexpr std::array<std::pair<WebKitContextMenuAction, HitAddress>, 4> fetching_items{{
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, webkit_hit_test_result_get_link_uri},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, webkit_hit_test_result_get_image_uri},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, webkit_hit_test_result_get_media_uri},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, webkit_hit_test_result_get_media_uri},
}};

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
  // A copy of the list: removing an item frees its link of the menu's own.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* each = items; each; each = each->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(each->data);
    const auto action = webkit_context_menu_item_get_stock_action(item);
    for (const auto& [fetching, address_of] : fetching_items) {
      if (action != fetching) continue;
      if (!may_download(view, address_of(hit))) webkit_context_menu_remove(menu, item);
      break;
    }
  }
  g_list_free(items);
  return FALSE;  // the rest of the menu shows
}

// Cancels `download` when it comes from, or its answer came from, an address
// that the window which started it may not show; true when it did.
bool refuse_outside(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (may_download(view, webkit_uri_request_get_uri(webkit_download_get_request(download))) &&
      (!response || may_download(view, webkit_uri_response_get_uri(response))))
    return false;
  webkit_download_cancel(download);
  return true;
}

// The answer is in and nothing is written yet: true keeps WebKit from
// choosing a file for a cancelled download.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  return refuse_outside(download);
}

// An attachment is told here after its answer; a download of the context menu
// or of the download attribute before it.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (refuse_outside(download)) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void guard_downloads(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  GObject* context = G_OBJECT(webkit_web_view_get_context(view));
  if (g_object_get_data(context, guarded_key)) return;
  g_object_set_data(context, guarded_key, GINT_TO_POINTER(1));
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace karvo::shell
