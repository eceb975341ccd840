/*
 * Draws panels, images and bevels with small QWidget subclasses and runs a timer component. Each
 * widget holds a plain pointer to its control and reads the control's properties while painting,
 * so a setter stores the value and invalidates. The timer's setters all end in UpdateTimer, which
 * restarts the clock only when the timer is enabled, the interval is positive and a handler is
 * set.
 */
#include "vcl/extctrls.h"

#include <QPainter>
#include <QWidget>

#include "vcl/forms.h"
#include "win32/clock.h"
#include "window_bridge.h"

namespace {

class PanelWidget : public QWidget {
public:
    explicit PanelWidget(TPanel* panel) : panel_(panel) { setAutoFillBackground(true); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        if (panel_->BevelOuter() != bvNone) {
            // Light from the top left makes a raised edge. Any other bevel except bvNone swaps the
            // two colours and looks sunken.
            bool raised = panel_->BevelOuter() == bvRaised;
            QColor light = palette().color(QPalette::Light), dark = palette().color(QPalette::Dark);
            p.setPen(raised ? light : dark);
            p.drawLine(0, 0, width() - 1, 0);
            p.drawLine(0, 0, 0, height() - 1);
            p.setPen(raised ? dark : light);
            p.drawLine(0, height() - 1, width() - 1, height() - 1);
            p.drawLine(width() - 1, 0, width() - 1, height() - 1);
        }
        if (!panel_->Caption().empty()) {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(rect(), Qt::AlignCenter, QString::fromStdString(panel_->Caption()));
        }
    }

private:
    TPanel* panel_;
};

class ImageWidget : public QWidget {
public:
    explicit ImageWidget(TImage* image) : image_(image) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QImage& picture = image_->Picture()->Image();
        if (picture.isNull()) return;
        QPainter p(this);
        QRect target(0, 0, picture.width(), picture.height());
        if (image_->Stretch) {
            if (image_->Proportional) {
                // Fits the picture inside the widget without distortion: 200x100 in a 100x100
                // widget becomes 100x50. Proportional has no effect unless Stretch is set.
                QSize s = picture.size().scaled(size(), Qt::KeepAspectRatio);
                target = QRect(0, 0, s.width(), s.height());
            } else {
                target = rect();
            }
        }
        // Must follow the sizing above, because it moves the finished rectangle. An unstretched
        // picture larger than the widget is then cut on both sides.
        if (image_->Center) target.moveCenter(rect().center());
        p.drawImage(target, picture);
    }

private:
    TImage* image_;
};

class BevelWidget : public QWidget {
public:
    explicit BevelWidget(TBevel* bevel) : bevel_(bevel) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QColor dark = palette().color(QPalette::Dark), light = palette().color(QPalette::Light);
        // Draws a dark line and a light copy shifted by (dx, dy), which together look like a
        // groove.
        auto line = [&](int x1, int y1, int x2, int y2, int dx, int dy) {
            p.setPen(dark);
            p.drawLine(x1, y1, x2, y2);
            p.setPen(light);
            p.drawLine(x1 + dx, y1 + dy, x2 + dx, y2 + dy);
        };
        // Last pixel column and row. The bottom and right lines start one pixel further in so that
        // the light copy still fits: at height 20 the dark line is at y 18 and the light one at
        // 19.
        int w = width() - 1, h = height() - 1;
        switch (bevel_->Shape()) {
        case bsTopLine: line(0, 0, w, 0, 0, 1); break;
        case bsBottomLine: line(0, h - 1, w, h - 1, 0, 1); break;
        case bsLeftLine: line(0, 0, 0, h, 1, 0); break;
        case bsRightLine: line(w - 1, 0, w - 1, h, 1, 0); break;
        case bsBox:
        case bsFrame:
            // drawRect with a one-pixel pen covers w + 1 by h + 1 pixels, so these sizes just
            // reach the far edges.
            p.setPen(dark);
            p.drawRect(0, 0, w, h);
            break;
        case bsSpacer: break;
        }
    }

private:
    TBevel* bevel_;
};

}  // namespace

// ---- TPanel ----------------------------------------------------------------

TPanel::TPanel(TComponent* owner) : TWinControl(owner)
{
    Attach(new PanelWidget(this));
    ApplyColor();
}

void TPanel::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    // PanelWidget paints the caption itself, so a new text needs a repaint.
    Invalidate();
}

void TPanel::SetBevelOuter(TPanelBevel bevel)
{
    bevelOuter_ = bevel;
    Invalidate();
}

// ---- TImage ----------------------------------------------------------------

TImage::TImage(TComponent* owner) : TControl(owner), picture_(std::make_unique<TPicture>())
{
    Attach(new ImageWidget(this));
    picture_->OnChange = [this] {
        // An empty picture keeps the old bounds; otherwise clearing an AutoSize image would shrink
        // it to nothing.
        if (AutoSize && !picture_->Empty()) SetBounds(Left(), Top(), picture_->Width(), picture_->Height());
        Invalidate();
    };
}

TImage::~TImage() = default;

// ---- TBevel ----------------------------------------------------------------

TBevel::TBevel(TComponent* owner) : TControl(owner) { Attach(new BevelWidget(this)); }

void TBevel::SetShape(TBevelShape shape)
{
    shape_ = shape;
    Invalidate();
}

// ---- TTimer ----------------------------------------------------------------

TTimer::TTimer(TComponent* owner) : TComponent(owner) {}

// The clock's callback captures this, so the clock goes before the other members.
TTimer::~TTimer() { timer_.reset(); }

void TTimer::SetEnabled(bool enabled)
{
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    UpdateTimer();
}

void TTimer::SetInterval(int interval)
{
    // Setting the same interval again does not restart the period that is running.
    if (interval_ == interval) return;
    interval_ = interval;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent handler)
{
    onTimer_ = std::move(handler);
    UpdateTimer();
}

bool TTimer::Running() const { return timer_ && timer_->Running(); }

void TTimer::UpdateTimer()
{
    // Stopping first means that a change begins a full new interval. The clock object is kept and
    // reused when the timer is switched on again.
    if (timer_) timer_->Stop();
    if (!enabled_ || interval_ <= 0 || !onTimer_) return;
    if (!timer_) {
        timer_ = std::make_unique<win32::ClockTimer>(
            [this] {
                // A control that is being destroyed may still own this timer; its handler must not
                // run on a half-destroyed form. Owners that are not controls skip this test.
                auto* control = dynamic_cast<TControl*>(Owner());
                if (control && control->Dying()) return;
                // Keeps a handler's std::exception from travelling into the timer pump; the
                // application reports it instead.
                try {
                    if (onTimer_) onTimer_(this);
                } catch (const std::exception& e) {
                    if (Application) Application->HandleException(e);
                }
            },
            &vcl::detail::UiTimerPump());
    }
    timer_->Start(interval_);
}
