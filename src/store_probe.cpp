#include <chrono>

#include "platform/app/app.h"
#include "platform/base/os_error.h"
#include "src/store.h"

namespace karvo {

http::ClientOptions probe_client_options() {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(4);
  return options;
}

FirstPage probe_first_page(const std::string& store_address, const http::ClientOptions& options) {
  const AppPage offline{"index.html"};
  const auto target = url::Url::parse(store_address);
  if (!target || !target->has_host()) return offline;
  http::Client client(options);
  const auto head = client.head(*target);
  const bool reachable = head && !(head->status >= 500 && head->status <= 599);
  if (!reachable) return offline;
  // The same text parsed a moment ago: a failure here is a broken parser.
  auto store = url::Url::parse(store_address);
  if (!store) internal_failure("store url was validated");
  return std::move(*store);
}

void probe_store(App& app, OpenWindow open_window) {
  auto first_page = probe_first_page(store_url(), probe_client_options());
  // A loop that takes no more work means the program is ending: no window.
  (void)app.run_on_main_thread([&app, open_window = std::move(open_window),
                                first_page = std::move(first_page)] { open_window(app, first_page); });
}

}  // namespace karvo
