// Each windowed control's drawing surface: a video renderer that holds only
// the control's window handle shows its frames in the control. Frames come
// from streaming threads; widgets are touched only on the UI thread, through
// a queued call to a host object that lives as long as the control's widget.
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <cstring>
#include <memory>
#include <mutex>

#include "win32/surface.h"
#include "window_bridge.h"

namespace vcl::detail {

namespace {

// Larger pictures are refused rather than allocated: no video format comes
// near it, and width * height must not overflow.
constexpr int kMaxPictureSide = 16384;

class SurfaceHost;

// What the renderer's threads and the UI thread share.
struct PictureState {
    std::mutex lock;
    QImage picture;                // guarded by lock; null while nothing is shown
    QRect where;                   // guarded by lock
    bool updatePending = false;    // guarded by lock: one queued repaint at a time
    bool attached = false;         // guarded by lock: the control's window has the surface
    SurfaceHost* host = nullptr;   // guarded by lock; null once the widget is gone
};

// Draws the picture over the control's own painting, and lets the mouse
// through to the control.
class PictureLayer : public QWidget {
public:
    PictureLayer(QWidget* parent, std::shared_ptr<PictureState> state) : QWidget(parent), state_(std::move(state))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("PictureLayer"));
        setGeometry(parent->rect());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QImage picture;
        QRect where;
        {
            std::lock_guard hold(state_->lock);
            picture = state_->picture;  // shared, not copied
            where = state_->where;
        }
        if (picture.isNull() || where.isEmpty()) return;
        QPainter painter(this);
        painter.drawImage(where, picture);
    }

private:
    std::shared_ptr<PictureState> state_;
};

// Lives on the UI thread as a child of the control's widget: receives the
// repaints the renderer asks for, and keeps the layer the widget's size.
class SurfaceHost : public QObject {
public:
    explicit SurfaceHost(QWidget* widget)
        : QObject(widget), widget_(widget), state_(std::make_shared<PictureState>())
    {
        setObjectName(QStringLiteral("SurfaceHost"));
        {
            std::lock_guard hold(state_->lock);
            state_->host = this;
        }
        widget->installEventFilter(this);
    }

    ~SurfaceHost() override
    {
        {
            // From here no renderer thread posts to us; what it posted before
            // goes with this object.
            std::lock_guard hold(state_->lock);
            state_->host = nullptr;
            state_->attached = false;
            state_->picture = QImage();
        }
        Detach();
    }

    HWND Window() const { return window_; }

    // The control's window gets the surface; pictures are taken from now on.
    void Attach(HWND window, const std::shared_ptr<win32::Surface>& surface)
    {
        Detach();
        window_ = window;
        surface_ = surface;
        {
            std::lock_guard hold(state_->lock);
            state_->attached = true;
        }
        win32::SetWindowSurface(window, surface);
    }

    // The window is going: its surface goes with it, and a renderer that
    // still holds the surface shows nothing more.
    void Detach()
    {
        bool hadPicture;
        {
            std::lock_guard hold(state_->lock);
            state_->attached = false;
            hadPicture = !state_->picture.isNull();
            state_->picture = QImage();
        }
        if (hadPicture && layer_) layer_->hide();
        if (!window_) return;
        if (auto current = win32::WindowSurface(window_); current && current == surface_.lock())
            win32::SetWindowSurface(window_, nullptr);
        window_ = nullptr;
    }

    const std::shared_ptr<PictureState>& State() const { return state_; }

    // On the UI thread: shows the current picture, or takes the layer away.
    void Refresh()
    {
        bool showing;
        {
            std::lock_guard hold(state_->lock);
            state_->updatePending = false;
            showing = !state_->picture.isNull();
        }
        if (!widget_) return;
        if (!showing) {
            if (layer_) layer_->hide();
            return;
        }
        if (!layer_) layer_ = new PictureLayer(widget_, state_);
        layer_->setGeometry(widget_->rect());
        layer_->raise();  // above children added since
        layer_->show();
        layer_->update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == QEvent::Resize && layer_) layer_->setGeometry(widget_->rect());
        return false;
    }

private:
    QPointer<QWidget> widget_;
    HWND window_ = nullptr;
    std::shared_ptr<PictureState> state_;
    std::weak_ptr<win32::Surface> surface_;
    QPointer<PictureLayer> layer_;
};

class WidgetSurface : public win32::Surface {
public:
    explicit WidgetSurface(std::shared_ptr<PictureState> state) : state_(std::move(state)) {}

    void ShowPicture(const RECT& where, int width, int height, const std::uint32_t* pixels) override
    {
        if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
            return;
        // The copy is made before taking the lock, so the UI thread's
        // painting never waits for it.
        QImage picture(width, height, QImage::Format_RGB32);
        if (picture.isNull()) return;
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(picture.scanLine(y));
            const std::uint32_t* from = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            // The fourth byte is unused by the sender; the image wants it opaque.
            for (int x = 0; x < width; ++x) row[x] = from[x] | 0xFF000000u;
        }
        std::lock_guard hold(state_->lock);
        if (!state_->attached) return;
        state_->picture = std::move(picture);
        state_->where = QRect(QPoint(where.left, where.top), QSize(where.right - where.left, where.bottom - where.top));
        RequestRefreshLocked();
    }

    void HidePicture() override
    {
        std::lock_guard hold(state_->lock);
        if (state_->picture.isNull()) return;
        state_->picture = QImage();
        RequestRefreshLocked();
    }

private:
    void RequestRefreshLocked()
    {
        if (state_->host == nullptr || state_->updatePending) return;
        state_->updatePending = true;
        // Posting is thread-safe; the host cannot go away meanwhile, since
        // its destructor takes the same lock first.
        QMetaObject::invokeMethod(state_->host, [host = state_->host] { host->Refresh(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<PictureState> state_;
};

SurfaceHost* HostOf(QWidget* widget)
{
    // No meta-object of its own (no moc here), so findChild cannot tell it
    // from other children.
    if (widget)
        for (QObject* child : widget->children())
            if (auto* host = dynamic_cast<SurfaceHost*>(child)) return host;
    return nullptr;
}

}  // namespace

void GiveWindowSurface(HWND window, QWidget* widget)
{
    if (!window || !widget) return;
    SurfaceHost* host = HostOf(widget);
    if (!host) host = new SurfaceHost(widget);
    host->Attach(window, std::make_shared<WidgetSurface>(host->State()));
}

void TakeWindowSurface(HWND window, QWidget* widget)
{
    if (SurfaceHost* host = HostOf(widget); host && host->Window() == window)
        host->Detach();
    else if (window)
        win32::SetWindowSurface(window, nullptr);
}

}  // namespace vcl::detail
