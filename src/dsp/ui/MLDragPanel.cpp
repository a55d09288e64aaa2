/*
 * Lets the user shape four equaliser bands by dragging handles over their response curves. The
 * component moves a handle with the mouse and passes the new position to the controller, which
 * converts it and writes the band's parameters. Parameter changes return through valueChanged,
 * which moves the handle and repaints. The controller owns the component, the component points
 * back to it, and both rely on the panel size stored in the controller. So setPanelBounds must run
 * before curves and handles are in place, and listenToParameters before outside changes show.
 */
#include "dsp/ui/MLDragPanel.h"

#include "core/CParamSet.h"
#include "core/DebugTrace.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"

#include <cmath>
#include <complex>

using namespace juce;

namespace
{
// handleDrag sets this parameter to 1 at the end of each drag step, whichever band or modifier was
// used.
constexpr int kPresetUpdate = 23;

/** Band k's parameters: Freq, Boost, Q. */
constexpr int kBandParams[4][3] = { { 2, 3, 4 }, { 7, 8, 9 }, { 12, 13, 14 }, { 17, 18, 19 } };

/** Integer part toward zero after adding half a tenth, in tenths. */
double quantiseToTenths (double v)
{
    // The cast drops what is left of the fraction: 3.27 gives 33.2, then 33, then 3.3.
    return (double) (int64) (v * 10.0 + 0.5) / 10.0;
}

double paramAsDouble (CParamSet* set, int index)
{
    if (set == nullptr)
        return 0.0;
    if (auto* p = set->getParam (index))
        return (double) p->getValue();
    return 0.0;
}
} // namespace

//==============================================================================
MLDragPanelController::MLDragPanelController (MLMEQAudioProcessorEditor* editor, CParamSet* paramSet)
    : m_paramSet (paramSet), m_editor (editor)
{
    // Building the panel already runs its resized(), which calls back into getProcessor and
    // xToFrequency, so m_editor must be set by now. m_width is still 0 at that point, and
    // xToFrequency puts 310 in its place until the real size is read below.
    m_panel = std::make_unique<MLDragPanelComponent> (this);
    m_width = m_panel->getWidth();
    m_height = m_panel->getHeight();
}

MLDragPanelController::~MLDragPanelController()
{
    // The panel goes first because it holds a bare pointer to this controller.
    m_panel.reset();
    if (m_paramSet != nullptr && m_listening)
        for (int i = 1; i <= 20; ++i)
            m_paramSet->removeValueListener (i, this);
}

MLMEQAudioProcessor* MLDragPanelController::getProcessor() const
{
    return m_editor != nullptr ? m_editor->getEQProcessor() : nullptr;
}

void MLDragPanelController::listenToParameters()
{
    if (m_paramSet == nullptr)
        return;
    // 5 * band + offset covers 1..20 once each, the range the destructor removes; band 1 with
    // offset 2 is 7, that band's Freq.
    for (int band = 0; band < 4; ++band)
        for (int offset : { 2, 3, 1, 4, 5 })
            m_paramSet->addValueListener (5 * band + offset, this);
    m_listening = true;
}

// To be called once, since each call appends four handles. The size is stored first because the
// mappings used below read it.
void MLDragPanelController::setPanelBounds (double width, double height, double x, double y)
{
    m_width = width;
    m_height = height;
    m_x = x;
    m_y = y;
    m_panel->setBounds ((int) x, (int) y, (int) width, (int) height);
    // setBounds calls resized() only when the size changes. The panel starts at 450 by 225, so at
    // that same size the curve points would otherwise keep the frequencies computed for the
    // substitute width of 310.
    m_panel->resized();
    for (int k = 0; k < 4; ++k)
        m_panel->addHandle (k, frequencyToX (paramAsDouble (m_paramSet, kBandParams[k][0])),
                            boostToY (paramAsDouble (m_paramSet, kBandParams[k][1])));
}

// Equal frequency ratios take equal distances, so hz must be above zero. Callers that place a
// handle take off another 7 to get the left edge of the 15-pixel button, which centres it on the
// curve point.
double MLDragPanelController::frequencyToX (double hz) const
{
    auto* processor = getProcessor();
    const double rate = processor != nullptr ? processor->getSampleRate() : 0.0;
    const double top = rate < 48000.0 || rate == 0.0 ? 22050.0 : 22000.0;
    return (std::log (hz) - std::log (15.0)) / (std::log (top) - std::log (15.0)) * m_width - 7.5;
}

double MLDragPanelController::xToFrequency (double x)
{
    if (m_width == 0.0)
        m_width = 310.0;
    // At width 450, x = 217.5 lies halfway, which gives the geometric mean sqrt(15 * 22000) =
    // 574.46, returned as 574.
    const double f =
        std::pow (10.0, std::log10 (15.0) + (x + 7.5) / m_width * (std::log10 (22000.0) - std::log10 (15.0)));
    const double clamped = jlimit (15.0, 22000.0, f);
    return (double) roundToInt (clamped);
}

double MLDragPanelController::boostToY (double dB)
{
    if (m_height == 0.0)
        m_height = 160.0;
    // At height 225, 0 dB gives 225 - 112.5 - 7.5 = 105 and 8 dB gives -7.5. Nothing is clamped,
    // so a curve may run off the panel.
    return m_height - (dB + 8.0) / 16.0 * m_height - 7.5;
}

double MLDragPanelController::yToBoost (double y) const
{
    // Undoes boostToY: at height 225, y = 60 gives 157.5 / 225 = 0.7, and 0.7 * 16 - 8 = 3.2 dB.
    const double v = (m_height - (y + 7.5)) / m_height * 16.0 - 8.0;
    return quantiseToTenths (jlimit (-8.0, 8.0, v));
}

double MLDragPanelController::yToWidth (double y) const
{
    // At height 225, y = 105 gives 0.5 * 5.5 - 0.5 = 2.25, rounded to 2.3. The scale starts at
    // -0.5, so its lowest two elevenths read as 0.5.
    const double v = (m_height - (y + 7.5)) / m_height * 5.5 - 0.5;
    return quantiseToTenths (jlimit (0.5, 5.0, v));
}

// Without a modifier both frequency and boost are written. Ctrl holds the frequency, Shift holds
// the boost, and Alt, tested first on both axes, holds both and writes Q from the height. A held
// axis is put back to its parameter's position because the dragger has already moved the handle. x
// and y are the handle's top-left corner, so 7 is added before converting to frequency or boost.
void MLDragPanelController::handleDrag (int index, double x, double y, const MouseEvent& event)
{
    CParamValue* presetUpdate = m_paramSet != nullptr ? m_paramSet->getParam (kPresetUpdate) : nullptr;

    if (index >= 0 && index < 4 && m_paramSet != nullptr)
    {
        if (index == 0)
            debugTrace ("Button 1 x = %f, y = %f", xToFrequency (x), yToBoost (y));

        auto* freq = m_paramSet->getParam (kBandParams[index][0]);
        auto* boost = m_paramSet->getParam (kBandParams[index][1]);
        auto* q = m_paramSet->getParam (kBandParams[index][2]);
        const auto mods = event.mods;
        if (freq != nullptr && q != nullptr)
        {
            if (! mods.isAltDown())
            {
                if (mods.isCtrlDown())
                {
                    m_panel->setHandleX (index, frequencyToX ((double) freq->getValue()) - 7.0);
                }
                else
                {
                    const double f = xToFrequency (x + 7.0);
                    freq->setValue (f);
                    // Past either end xToFrequency returns the limit while the handle may have
                    // been dragged further, so the handle is put at the limit's position.
                    if (f >= 22000.0 || f <= 15.0)
                        m_panel->setHandleX (index, frequencyToX (f) - 7.0);
                }
            }

            if (boost != nullptr)
            {
                if (mods.isAltDown())
                {
                    q->setValue (yToWidth (y));
                    m_panel->setHandleY (index, boostToY ((double) boost->getValue()) - 7.0);
                    m_panel->setHandleX (index, frequencyToX ((double) freq->getValue()) - 7.0);
                }
                else if (mods.isShiftDown())
                {
                    m_panel->setHandleY (index, boostToY ((double) boost->getValue()) - 7.0);
                }
                else
                {
                    const double b = yToBoost (y + 7.0);
                    boost->setValue (b);
                    if (b >= 6.0 || b <= -6.0)
                        m_panel->setHandleY (index, boostToY (b) - 7.0);
                }
            }
        }
    }

    if (presetUpdate != nullptr)
        presetUpdate->setValue (1);
}

void MLDragPanelController::valueChanged (Value& value)
{
    const double v = (double) value.getValue();
    // A value that is not finite leaves the handles where they are, since its position could not
    // be cast to int. Order, Q and Filter match neither test below and only cause the repaint,
    // which redraws the curves.
    if (m_paramSet != nullptr && std::isfinite (v))
    {
        for (int k = 0; k < 4; ++k)
        {
            auto* freq = m_paramSet->getParam (kBandParams[k][0]);
            auto* boost = m_paramSet->getParam (kBandParams[k][1]);
            if (freq != nullptr && freq->refersToSameSourceAs (value))
            {
                m_panel->setHandleX (k, frequencyToX (v) - 7.0);
                break;
            }
            if (boost != nullptr && boost->refersToSameSourceAs (value))
            {
                m_panel->setHandleY (k, boostToY (v) - 7.0);
                break;
            }
        }
    }
    m_panel->repaint();
}

//==============================================================================
MLDragPanelComponent::MLDragPanelComponent (MLDragPanelController* controller)
    : m_paramSet (controller != nullptr ? controller->getParamSet() : nullptr), m_controller (controller)
{
    m_background = EditorImages::dragPanelBackground();
    // Sized before setSize, because that runs resized(), which writes into these arrays.
    m_pointX.assign ((size_t) m_numPoints, 0.0f);
    m_pointCos.assign ((size_t) m_numPoints, 1.0f);
    m_pointNegSin.assign ((size_t) m_numPoints, 0.0f);
    setSize (450, 225);
}

MLDragPanelComponent::~MLDragPanelComponent()
{
    for (auto& handle : m_handles)
    {
        handle->removeListener (this);
        handle->removeMouseListener (this);
    }
    m_handles.clear();
}

void MLDragPanelComponent::addHandle (int index, double x, double y)
{
    // The name carries the band index, which mouseDrag reads back as a number. getHandle goes by
    // position in m_handles, so handles must be added in index order.
    auto handle = std::make_unique<ImageButton> (String (index));
    addAndMakeVisible (*handle);
    handle->setTooltip ("Drag to adjust frequency and boost.\nOption-click to adjust filter width.");
    const Image image = EditorImages::bandHandle (index);
    handle->setImages (false, true, true, image, 1.0f, Colour(), Image(), 1.0f, Colour(), image, 1.0f, Colour());
    handle->addListener (this);
    handle->addMouseListener (this, false);
    handle->setBounds ((int) x - 7, (int) y - 7, 15, 15);
    m_handles.push_back (std::move (handle));
}

ImageButton* MLDragPanelComponent::getHandle (int index) const
{
    return index >= 0 && index < (int) m_handles.size() ? m_handles[(size_t) index].get() : nullptr;
}

void MLDragPanelComponent::setHandleX (int index, double x)
{
    if (auto* handle = getHandle (index))
        handle->setTopLeftPosition ((int) x, handle->getY());
}

void MLDragPanelComponent::setHandleY (int index, double y)
{
    if (auto* handle = getHandle (index))
        handle->setTopLeftPosition (handle->getX(), (int) y);
}

void MLDragPanelComponent::mouseDown (const MouseEvent& e)
{
    if (e.mods.isRightButtonDown())
        return;
    m_dragger.startDraggingComponent (e.eventComponent, e);
}

void MLDragPanelComponent::mouseDrag (const MouseEvent& e)
{
    if (e.eventComponent != this && e.eventComponent != nullptr)
    {
        for (auto& handle : m_handles)
        {
            if (handle.get() != e.eventComponent)
                continue;
            // The handle moves first, because handleDrag takes its new position and may then
            // correct it.
            m_dragger.dragComponent (handle.get(), e, &m_constrainer);
            if (m_controller != nullptr)
                m_controller->handleDrag (handle->getName().getIntValue(), handle->getX(), handle->getY(), e);
            break;
        }
    }
    repaint();
}

void MLDragPanelComponent::resized()
{
    if (m_controller == nullptr || getWidth() <= 0)
        return;
    double fs = 0.0;
    if (auto* processor = m_controller->getProcessor())
        fs = processor->getSampleRate();
    if (fs <= 0.0)
        fs = 44100.0;

    double x = 0.0;
    // 156 points make 155 steps, so the last falls on the right edge. At width 450 the point at x
    // = 0 stands for 17 Hz, and those past 442.5 stay at 22000.
    const double step = (double) getWidth() / 155.0;
    for (int i = 0; i < m_numPoints; ++i)
    {
        m_pointX[(size_t) i] = (float) x;
        const double f = m_controller->xToFrequency (x);
        // Held at half the sample rate: at 32000 Hz, a point for 22000 Hz would reach 1.375 pi and
        // takes the response at pi instead.
        const double w = jmin (MathConstants<double>::pi, f * MathConstants<double>::twoPi / fs);
        m_pointCos[(size_t) i] = (float) std::cos (w);
        m_pointNegSin[(size_t) i] = (float) -std::sin (w);
        x += step;
    }
}

std::vector<float> MLDragPanelComponent::computeBandCurve (int band) const
{
    std::vector<float> curve;
    computeBandCurve (band, curve);
    return curve;
}

bool MLDragPanelComponent::computeBandCurve (int band, std::vector<float>& curve) const
{
    curve.clear();
    auto* processor = m_controller != nullptr ? m_controller->getProcessor() : nullptr;
    if (processor == nullptr)
        return false;

    MirelEQSection sections[4];
    curve.assign ((size_t) m_numPoints, 0.0f);
    // A band for which the processor gives no sections counts as a flat 0 dB curve and is still
    // drawn.
    if (! processor->getBandValue ((unsigned int) band, sections))
        return true;

    for (const auto& s : sections)
    {
        if (s.active == 0)
            continue;
        for (int i = 0; i < m_numPoints; ++i)
        {
            const double c = m_pointCos[(size_t) i];
            const double ns = m_pointNegSin[(size_t) i];
            const std::complex<double> z1 (c, ns);
            // The square of z1, so n and d are the section's numerator and denominator on the unit
            // circle.
            const std::complex<double> z2 (c * c - ns * ns, 2.0 * c * ns);
            const std::complex<double> n = (double) s.b0 + (double) s.b1 * z1 + (double) s.b2 * z2;
            const std::complex<double> d = 1.0 + (double) s.a1 * z1 + (double) s.a2 * z2;
            const double magnitude2 = std::norm (n / d);
            // The factor is 10 / ln 10, which turns a squared magnitude into dB: a gain of 2 gives
            // 4 and then 6.02 dB. Adding dB multiplies the gains, as for sections in series.
            curve[(size_t) i] = (float) ((double) curve[(size_t) i] + 4.3429448190325175 * std::log (magnitude2));
        }
    }
    return true;
}

void MLDragPanelComponent::paint (Graphics& g)
{
    g.fillAll (Colours::white);
    g.drawImage (m_background, 0, 0, 450, 225, 0, 0, m_background.getWidth(), m_background.getHeight());
    if (m_controller == nullptr)
        return;

    auto& sum = m_paintSum;
    auto& curve = m_paintCurve;
    sum.assign ((size_t) m_numPoints, 0.0f);
    for (int band = 0; band < 4; ++band)
    {
        if (! computeBandCurve (band, curve))
            continue;
        // The sum needs dB, so it is taken before the curve is turned into y coordinates in place.
        for (int i = 0; i < m_numPoints; ++i)
            sum[(size_t) i] += curve[(size_t) i];
        g.setColour (EditorImages::bandCurveColour (band));
        for (auto& v : curve)
            v = (float) m_controller->boostToY (v);
        for (int i = 1; i < m_numPoints; ++i)
            g.drawLine (m_pointX[(size_t) i - 1], curve[(size_t) i - 1], m_pointX[(size_t) i], curve[(size_t) i], 1.0f);
    }

    g.setColour (Colour (97, 176, 225));
    for (auto& v : sum)
        v = (float) m_controller->boostToY (v);
    const float dashes[] = { 4.0f, 8.0f };
    for (int i = 1; i < m_numPoints; ++i)
        g.drawDashedLine (
            Line<float> (m_pointX[(size_t) i - 1], sum[(size_t) i - 1], m_pointX[(size_t) i], sum[(size_t) i]), dashes,
            2, 1.0f);
}
