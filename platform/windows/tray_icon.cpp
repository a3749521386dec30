/*
 * Shows a notification-area icon with a menu and balloons, served by a hidden window on a thread
 * of its own. TrayIcon::add starts the thread and waits until the icon is in place; the thread
 * then runs a message loop and calls the callbacks from it. set_look, set_menu and show_balloon
 * hand a step to that thread and block until it is done, so the window's state needs no lock. The
 * destructor has the thread remove the icon and end, and joins it.
 */
#include "platform/windows/tray_icon.hpp"

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/text.hpp"
#include "platform/windows/tray_items.hpp"

namespace vardel::platform::windows {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's notifications
constexpr UINT kRunMessage = WM_APP + 2;   // a step handed over from another thread

// Reads the last error, so it has to be called before another system call can replace it.
std::string failed(const char* step) { return std::string(step) + " failed: " + last_error_message(); }

// An icon loaded from this executable's resources, destroyed on release.
class LoadedIcon {
 public:
  LoadedIcon() = default;
  explicit LoadedIcon(HICON icon) : icon_(icon) {}
  LoadedIcon(LoadedIcon&& other) noexcept : icon_(std::exchange(other.icon_, nullptr)) {}
  LoadedIcon& operator=(LoadedIcon&& other) noexcept {
    if (this != &other) {
      reset();
      icon_ = std::exchange(other.icon_, nullptr);
    }
    return *this;
  }
  ~LoadedIcon() { reset(); }
  HICON get() const { return icon_; }

 private:
  void reset() {
    // An icon loaded without LR_SHARED belongs to the caller, who has to destroy it.
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = nullptr;
  }
  HICON icon_ = nullptr;
};

std::expected<LoadedIcon, std::string> load_icon(int resource, int width_metric, int height_metric) {
  auto* icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource), IMAGE_ICON,
                                             GetSystemMetrics(width_metric), GetSystemMetrics(height_metric),
                                             LR_DEFAULTCOLOR));
  if (icon == nullptr) {
    return std::unexpected("loading icon resource " + std::to_string(resource) + ": " + failed("LoadImageW"));
  }
  return LoadedIcon(icon);
}

struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using PopupMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

std::expected<PopupMenu, std::string> build_popup(const std::vector<NativeMenuItem>& items) {
  PopupMenu menu(CreatePopupMenu());
  if (!menu) return std::unexpected(failed("CreatePopupMenu"));
  UINT position = 0;
  for (const auto& item : items) {
    // dwTypeData is a non-const pointer, so it gets a writable copy; the menu keeps its own text
    // once the item is inserted.
    std::wstring text = item.text;
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | ((item.type & MFT_SEPARATOR) != 0 ? 0u : MIIM_STRING);
    info.fType = item.type;
    info.fState = item.state;
    info.wID = item.id;
    info.dwTypeData = text.data();
    if (!InsertMenuItemW(menu.get(), position++, TRUE, &info)) return std::unexpected(failed("InsertMenuItemW"));
  }
  return menu;
}

// Lives on the stack of the asking thread, and its address travels in lParam. That works because
// SendMessageW returns only after the window procedure has run the step and stored the result.
struct Handover {
  std::function<std::expected<void, std::string>()> step;
  std::expected<void, std::string> result;
};

}  // namespace

// Everything that belongs to the icon's thread: the window, the icon's data, the
// menu and the callbacks. Only that thread touches them.
class TrayIcon::Window {
 public:
  Window(TrayMenu menu, TrayCallbacks callbacks) : menu_(std::move(menu)), callbacks_(std::move(callbacks)) {}

  // Starts the thread; answers once the icon is added or could not be.
  std::expected<void, std::string> start(const TrayLook& look) {
    std::promise<std::expected<void, std::string>> added;
    auto answer = added.get_future();
    thread_ = std::thread([this, look, &added] { run(look, added); });
    auto result = answer.get();
    // run() ends by itself on failure, but a std::thread destroyed while still joinable would
    // terminate the process.
    if (!result) thread_.join();
    return result;
  }

  // Removes the icon and ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    // Only the thread that created a window can destroy it, so the request is posted. The join
    // means that a TrayIcon must not be destroyed from one of its own callbacks, which run on the
    // thread waited for.
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  std::expected<void, std::string> on_own_thread(std::function<std::expected<void, std::string>()> step) {
    // Stays the answer when the window is gone and the message reaches no one.
    Handover handover{std::move(step), std::unexpected(std::string("the icon's window is gone"))};
    SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&handover));
    return handover.result;
  }

  // Both icons are loaded before the shell is told, and the members change only after it has
  // accepted, so a returned error leaves the old look in place. The moves destroy the old icons.
  // look_ is kept because add_to_shell() needs it when the icon has to be added again.
  std::expected<void, std::string> apply_look(const TrayLook& look) {
    auto icon = load_icon(look.icon_resource, SM_CXSMICON, SM_CYSMICON);
    if (!icon) return std::unexpected(icon.error());
    auto large = load_icon(look.icon_resource, SM_CXICON, SM_CYICON);
    if (!large) return std::unexpected(large.error());
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.hIcon = icon->get();
    copy_field(data.szTip, look.tooltip);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return std::unexpected(failed("Shell_NotifyIconW(NIM_MODIFY)"));
    icon_ = std::move(*icon);
    balloon_icon_ = std::move(*large);
    look_ = look;
    return {};
  }

  std::expected<void, std::string> apply_menu(const TrayMenu& menu) {
    // Converted only to reject a menu that cannot be shown; the old one then stays. open_menu()
    // converts again at each opening.
    if (auto items = native_menu(menu); !items) return std::unexpected(items.error());
    menu_ = menu;
    return {};
  }

  std::expected<void, std::string> apply_balloon(const TrayBalloon& balloon) {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, balloon.title);
    copy_field(data.szInfo, balloon.text);
    // NIIF_USER takes the picture from hBalloonIcon, and NIIF_LARGE_ICON expects the large size,
    // which is why balloon_icon_ is loaded with SM_CXICON and SM_CYICON.
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = balloon_icon_.get();
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      return std::unexpected(failed("Shell_NotifyIconW(NIM_MODIFY, NIF_INFO)"));
    }
    return {};
  }

 private:
  // N comes from the array's type, so each field has its own limit: szTip holds 128 units, 127 of
  // them for text. fit_field has to return at most N - 1 units, or the NUL would land behind the
  // array.
  template <std::size_t N>
  static void copy_field(wchar_t (&field)[N], const std::string& text) {
    const std::wstring fitted = fit_field(widen(text), N);
    std::copy(fitted.begin(), fitted.end(), field);
    field[fitted.size()] = L'\0';
  }

  // The shell knows the icon by window and id together, so calls that add, change or remove it
  // start from the same pair.
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayIconId;
    return data;
  }

  void run(const TrayLook& look, std::promise<std::expected<void, std::string>>& added) {
    // The window has to be created on this thread, since its messages go to the queue of the
    // thread that created it.
    auto created = create_window();
    if (created) created = add_icon(look);
    const bool ok = created.has_value();
    if (!ok && window_ != nullptr) DestroyWindow(window_);
    added.set_value(std::move(created));
    if (!ok) return;
    MSG message;
    // GetMessageW returns 0 for the WM_QUIT that follows WM_DESTROY and -1 on an error; both end
    // the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  std::expected<void, std::string> create_window() {
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Zero is also the number of WM_NULL, which open_menu() posts; handle() would take that
    // message for the broadcast.
    if (taskbar_created_ == 0) return std::unexpected(failed("RegisterWindowMessageW(TaskbarCreated)"));
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kTrayWindowClass;
    // The class is not unregistered when an icon goes, so a later icon in this process finds it
    // and can use it: the procedure takes its object from the window, not from the class.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected(failed("RegisterClassExW"));
    }
    // Top-level and never shown: a message-only window would miss the broadcast.
    window_ = CreateWindowExW(0, kTrayWindowClass, L"Vardel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return std::unexpected(failed("CreateWindowExW"));
    // An elevated process gets the broadcast from Explorer's lower level only when it lets it in.
    ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    return {};
  }

  std::expected<void, std::string> add_icon(const TrayLook& look) {
    // Checked before the icon appears, because open_menu() returns silently on such an error and
    // the icon would have a menu that does not open.
    if (auto items = native_menu(menu_); !items) return std::unexpected(items.error());
    auto icon = load_icon(look.icon_resource, SM_CXSMICON, SM_CYSMICON);
    if (!icon) return std::unexpected(icon.error());
    auto large = load_icon(look.icon_resource, SM_CXICON, SM_CYICON);
    if (!large) return std::unexpected(large.error());
    icon_ = std::move(*icon);
    balloon_icon_ = std::move(*large);
    look_ = look;
    return add_to_shell();
  }

  // NIM_ADD with the current look, then the version whose notifications carry the
  // anchor point and tell a right click from the menu key.
  std::expected<void, std::string> add_to_shell() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_.get();
    copy_field(data.szTip, look_.tooltip);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return std::unexpected(failed("Shell_NotifyIconW(NIM_ADD)"));
    // The version belongs to the added icon, so it is set again after each NIM_ADD. Without it
    // wparam would hold the icon's id, not the anchor point that on_icon() reads.
    data.uVersion = NOTIFYICON_VERSION_4;
    if (!Shell_NotifyIconW(NIM_SETVERSION, &data)) return std::unexpected(failed("Shell_NotifyIconW(NIM_SETVERSION)"));
    return {};
  }

  void remove_from_shell() {
    NOTIFYICONDATAW data = base_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  // The menu at the anchor point. The window is made the foreground one so that the
  // menu closes when the user clicks elsewhere, and the posted WM_NULL lets a second
  // right click open it again at once.
  void open_menu(POINT anchor) {
    auto items = native_menu(menu_);
    if (!items) return;
    auto popup = build_popup(*items);
    if (!popup) return;
    SetForegroundWindow(window_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align;
    // TPM_RETURNCMD returns the chosen item's id, or 0 when the menu is dismissed, so an item with
    // id 0 could not be reported. The call runs its own message loop, and steps from other threads
    // are still served while the menu is open.
    const BOOL chosen = TrackPopupMenuEx(popup->get(), flags, anchor.x, anchor.y, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    if (chosen != 0 && callbacks_.chosen) callbacks_.chosen(static_cast<int>(chosen));
  }

  void on_icon(WPARAM wparam, LPARAM lparam) {
    switch (tray_action(LOWORD(lparam))) {
      case TrayAction::activate:
        if (callbacks_.activated) callbacks_.activated();
        break;
      case TrayAction::open_menu:
        // The macros keep the sign, which matters on a screen left of or above the primary one:
        // 0xFF9C becomes -100, not 65436.
        open_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
        break;
      case TrayAction::balloon_clicked:
        if (callbacks_.balloon_clicked) callbacks_.balloon_clicked();
        break;
      case TrayAction::none:
        break;
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // This number is assigned at run time, so it cannot be a case label below.
    if (message == taskbar_created_) {
      // A new Explorer knows no icons: add this one again. When the old one still
      // holds it, showing the current look is enough.
      if (!add_to_shell()) {
        NOTIFYICONDATAW data = base_data();
        data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.hIcon = icon_.get();
        copy_field(data.szTip, look_.tooltip);
        Shell_NotifyIconW(NIM_MODIFY, &data);
      }
      return 0;
    }
    switch (message) {
      case kIconMessage:
        on_icon(wparam, lparam);
        return 0;
      case kRunMessage: {
        auto& handover = *reinterpret_cast<Handover*>(lparam);
        handover.result = handover.step();
        return 0;
      }
      case WM_CLOSE:
        // Done while the window still exists, as its handle is part of the icon's identity.
        remove_from_shell();
        DestroyWindow(window_);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window_, message, wparam, lparam);
    }
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      // Stored here because messages reach handle() before CreateWindowExW has returned, and it
      // passes window_ on to DefWindowProcW.
      self->window_ = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that come ahead of WM_NCCREATE, such as WM_GETMINMAXINFO, find no object yet.
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  TrayLook look_;
  TrayMenu menu_;
  TrayCallbacks callbacks_;
  LoadedIcon icon_;
  LoadedIcon balloon_icon_;
  std::thread thread_;
};

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::add(const TrayLook& look, const TrayMenu& menu,
                                                                    TrayCallbacks callbacks) {
  auto window = std::make_unique<Window>(menu, std::move(callbacks));
  if (auto started = window->start(look); !started) return std::unexpected(started.error());
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(window)));
}

TrayIcon::TrayIcon(std::unique_ptr<Window> window) : window_(std::move(window)) {}

TrayIcon::~TrayIcon() { window_->stop(); }

std::expected<void, std::string> TrayIcon::set_look(const TrayLook& look) {
  // Capturing by reference is enough, here and in the two functions below, because the caller is
  // blocked while the step runs.
  return window_->on_own_thread([this, &look] { return window_->apply_look(look); });
}

std::expected<void, std::string> TrayIcon::set_menu(const TrayMenu& menu) {
  return window_->on_own_thread([this, &menu] { return window_->apply_menu(menu); });
}

std::expected<void, std::string> TrayIcon::show_balloon(const TrayBalloon& balloon) {
  return window_->on_own_thread([this, &balloon] { return window_->apply_balloon(balloon); });
}

}  // namespace vardel::platform::windows
