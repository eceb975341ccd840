/*
 * Turns registered templates into modeless dialogs, giving the dialog and its controls both a
 * message window and a Qt widget. A user's click runs from the widget's signal through SendCommand
 * or SendNotify to the dialog's window and on to WindowProc, where a command goes to OnCommand
 * before OnOK or OnCancel. While such a message is being handled, a per-thread count makes
 * DeleteWidget put the deletion off. A process-wide table maps parent and control id to the
 * control's window; Create fills it and DestroyWindow drops the dialog's entries.
 */
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include <map>
#include <mutex>
#include <utility>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"
#include "mfc_internal.h"

namespace mfc {

void EnsureQt()
{
    if (QCoreApplication::instance() != nullptr) return;
    // Static because QApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "mfc";
    static char* argv[] = {name, nullptr};
    // Lives as long as the process: this library is never unloaded.
    new QApplication(argc, argv);
}

// Multiplied before dividing, and rounded down: 5 units across are 30 / 4 = 7 pixels, 14 units
// down are 182 / 8 = 22.
int DialogUnitsX(int units) { return units * 6 / 4; }
int DialogUnitsY(int units) { return units * 13 / 8; }

namespace detail {

namespace {

struct Children {
    std::mutex lock;
    std::map<std::pair<HWND, int>, HWND> byId;  // guarded by lock
};

Children& Table()
{
    static Children* children = new Children;
    return *children;
}

// A count and not a flag, because a handler can set off another signal before it returns; the
// outer one must still be protected when the inner one ends.
thread_local int g_signalDepth = 0;

}  // namespace

HWND FindChild(HWND parent, int id)
{
    Children& t = Table();
    std::lock_guard hold(t.lock);
    auto it = t.byId.find({parent, id});
    return it == t.byId.end() ? nullptr : it->second;
}

void AddChild(HWND parent, int id, HWND child)
{
    Children& t = Table();
    std::lock_guard hold(t.lock);
    // When two controls of a dialog share an id, the later one replaces the earlier in the table.
    t.byId[{parent, id}] = child;
}

void ForgetChildren(HWND parent)
{
    Children& t = Table();
    std::lock_guard hold(t.lock);
    std::erase_if(t.byId, [parent](const auto& entry) { return entry.first.first == parent; });
}

SignalScope::SignalScope() { ++g_signalDepth; }
SignalScope::~SignalScope() { --g_signalDepth; }

// Inside a signal the widget is still in use further up the call stack, so it is only hidden, and
// Qt deletes it once control is back in the event loop.
void DeleteWidget(QWidget* widget)
{
    if (g_signalDepth > 0) {
        widget->hide();
        widget->deleteLater();
    } else {
        delete widget;
    }
}

}  // namespace detail
}  // namespace mfc

namespace {

using mfc::detail::SignalScope;

// The dialog's widget: keys the dialog cares about travel the thread's
// message loop as WM_KEYDOWN, and the close box is WM_CLOSE.
class DialogWidget : public QDialog {
public:
    DialogWidget(QWidget* parent, Qt::WindowFlags flags, HWND window) : QDialog(parent, flags), m_window(window) {}

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const int key = event->key();
        // Not passed on to QDialog, which would itself reject the dialog or press the default
        // button. Return and the keypad's Enter both become VK_RETURN.
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
            PostMessageA(m_window, WM_KEYDOWN, key == Qt::Key_Escape ? VK_ESCAPE : VK_RETURN, 0);
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // Keeps Qt from closing the widget by itself; whether the dialog hides, stays or goes is
        // up to the handling of WM_CLOSE.
        event->ignore();
        SignalScope scope;
        SendMessageA(m_window, WM_CLOSE, 0, 0);
    }

private:
    HWND m_window;
};

void SendCommand(HWND dialog, int id, HWND control)
{
    SignalScope scope;
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

void SendNotify(HWND dialog, int id, HWND control, UINT code)
{
    SignalScope scope;
    // The header lives on this stack frame, which is enough because the send returns after
    // handling; a handler must not keep the pointer. It is a bare NMHDR, with no item data behind
    // it.
    NMHDR header{control, static_cast<UINT_PTR>(id), code};
    SendMessageA(dialog, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&header));
}

// The signal handlers capture window handles and the id, not the control's C++ object, so that
// object can be replaced by SubclassDlgItem without reconnecting.
QWidget* MakeControlWidget(const DialogItem& item, QWidget* parent, HWND dialog, HWND control)
{
    const QString text = QString::fromUtf8(item.text.c_str());
    const int id = item.id;
    switch (item.kind) {
    case DialogItemKind::PushButton:
    case DialogItemKind::DefPushButton: {
        auto* button = new QPushButton(text, parent);
        // Qt makes push buttons in a dialog auto-default, which would let Enter press whichever
        // has the focus; here the template names the default button.
        button->setAutoDefault(false);
        button->setDefault(item.kind == DialogItemKind::DefPushButton);
        QObject::connect(button, &QPushButton::clicked, [dialog, id, control] { SendCommand(dialog, id, control); });
        return button;
    }
    case DialogItemKind::CheckBox: {
        auto* box = new QCheckBox(text, parent);
        // `clicked` comes from the user's action, not from a change of the check state in code, so
        // setting the box does not send a command.
        QObject::connect(box, &QCheckBox::clicked, [dialog, id, control] { SendCommand(dialog, id, control); });
        return box;
    }
    case DialogItemKind::Static:
        return new QLabel(text, parent);
    case DialogItemKind::Frame: {
        // A label, so that a picture can be shown in it (CStatic::SetBitmap).
        auto* frame = new QLabel(parent);
        frame->setFrameShape(QFrame::Box);
        return frame;
    }
    case DialogItemKind::GroupBox:
        return new QGroupBox(text, parent);
    case DialogItemKind::ListView: {
        auto* list = new QListWidget(parent);
        list->setViewMode(QListView::IconMode);
        list->setMovement(QListView::Static);
        list->setResizeMode(QListView::Adjust);
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list->setSortingEnabled((item.style & LVS_SORTASCENDING) != 0);
        QObject::connect(list, &QListWidget::itemClicked,
                         [dialog, id, control](QListWidgetItem*) { SendNotify(dialog, id, control, NM_CLICK); });
        QObject::connect(list, &QListWidget::itemDoubleClicked,
                         [dialog, id, control](QListWidgetItem*) { SendNotify(dialog, id, control, NM_DBLCLK); });
        return list;
    }
    case DialogItemKind::Progress: {
        auto* bar = new QProgressBar(parent);
        bar->setRange(0, 100);
        bar->setValue(0);
        return bar;
    }
    }
    return new QWidget(parent);
}

std::unique_ptr<CWnd> MakeControlObject(DialogItemKind kind)
{
    switch (kind) {
    case DialogItemKind::PushButton:
    case DialogItemKind::DefPushButton:
    case DialogItemKind::CheckBox:
        return std::make_unique<CButton>();
    case DialogItemKind::ListView:
        return std::make_unique<CListCtrl>();
    case DialogItemKind::Progress:
        return std::make_unique<CProgressCtrl>();
    default:
        return std::make_unique<CStatic>();
    }
}

}  // namespace

// ---- dialogs ----

CDialog::~CDialog()
{
    if (m_hWnd) CDialog::DestroyWindow();
}

BOOL CDialog::Create(UINT templateId, HWND parent)
{
    // A copy, so no resource lock is held while windows are made and OnInitDialog runs.
    std::optional<DialogTemplate> found = mfc::detail::FindDialogTemplate(templateId);
    if (!found || m_hWnd) return FALSE;
    const DialogTemplate& t = *found;
    mfc::EnsureQt();

    const int width = mfc::DialogUnitsX(t.size.cx), height = mfc::DialogUnitsY(t.size.cy);
    DWORD style = WS_POPUP | (t.captionBar ? WS_CAPTION | WS_SYSMENU : 0);
    HWND window = CreateWindowExA(0, AfxWndClass(), t.caption.c_str(), style, 0, 0, width, height, parent, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) return FALSE;
    CWnd* owner = FromHandle(parent);
    // A parent window without a CWnd and widget still owns the message window, but the dialog's
    // widget then has no Qt parent.
    QWidget* ownerWidget = owner && owner->GetWidget() ? owner->GetWidget()->window() : nullptr;
    Qt::WindowFlags flags = Qt::Dialog;
    if (!t.captionBar) flags |= Qt::FramelessWindowHint;
    auto* widget = new DialogWidget(ownerWidget, flags, window);
    widget->setWindowTitle(QString::fromUtf8(t.caption.c_str()));
    widget->resize(width, height);
    Attach(window, widget, true);

    for (const DialogItem& item : t.items) {
        const RECT& r = item.rect;
        const int x = mfc::DialogUnitsX(r.left), y = mfc::DialogUnitsY(r.top);
        // The size is converted from the difference, not from the edges, so equal controls stay
        // equal: 5 units give 7 pixels wherever they start, while edges at 7 and 12 would give 18
        // - 10 = 8.
        const int w = mfc::DialogUnitsX(r.right - r.left), h = mfc::DialogUnitsY(r.bottom - r.top);
        HWND control = CreateWindowExA(0, AfxWndClass(), item.text.c_str(),
                                       WS_CHILD | (item.style & (WS_VISIBLE | WS_DISABLED)), x, y, w, h, window,
                                       reinterpret_cast<HMENU>(static_cast<UINT_PTR>(item.id < 0 ? 0 : item.id)),
                                       nullptr, nullptr);
        if (control == nullptr) continue;
        QWidget* controlWidget = MakeControlWidget(item, widget, window, control);
        controlWidget->setGeometry(x, y, w, h);
        controlWidget->setEnabled((item.style & WS_DISABLED) == 0);
        controlWidget->setVisible((item.style & WS_VISIBLE) != 0);
        std::unique_ptr<CWnd> object = MakeControlObject(item.kind);
        object->Attach(control, controlWidget, false);
        // Controls with a negative id get a window and widget but cannot be found by GetDlgItem.
        if (item.id >= 0) mfc::detail::AddChild(window, item.id, control);
        m_controls.push_back(std::move(object));
    }
    // Sent last, so OnInitDialog finds the controls in place. Its return value is ignored; what
    // counts is whether the window still exists.
    SendMessageA(window, WM_INITDIALOG, 0, 0);
    return m_hWnd != nullptr;
}

// The object must outlive this call, since its controls are released after the window is gone;
// PostNcDestroy must therefore not delete it.
BOOL CDialog::DestroyWindow()
{
    if (m_hWnd == nullptr) return FALSE;
    HWND window = m_hWnd;
    BOOL done = ::DestroyWindow(window);
    mfc::detail::ForgetChildren(window);
    m_controls.clear();
    return done;
}

// The result is dropped. Window and controls remain, so the dialog can be shown again, and Create
// refuses until it is destroyed.
void CDialog::EndDialog(int) { ShowWindow(SW_HIDE); }

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        // A handler that returns TRUE for IDOK or IDCANCEL keeps OnOK or OnCancel from running.
        // The high word is not looked at below, so an accelerator works like a click.
        if (OnCommand(wParam, lParam)) return 0;
        if (LOWORD(wParam) == IDOK) OnOK();
        if (LOWORD(wParam) == IDCANCEL) OnCancel();
        return 0;
    case WM_CLOSE:
        // As the system's dialog procedure does: the close box cancels.
        SendMessageA(m_hWnd, WM_COMMAND, IDCANCEL, 0);
        return 0;
    default:
        return CWnd::WindowProc(message, wParam, lParam);
    }
}

// ---- messages for dialogs ----

BOOL IsDialogMessageA(HWND dialog, MSG* msg)
{
    if (dialog == nullptr || msg == nullptr || msg->hwnd == nullptr) return FALSE;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
    DispatchMessageA(msg);
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) { return mfc::detail::FindChild(dialog, id); }
