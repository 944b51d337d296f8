/*
 * Draws the sample pictures in memory with QPainter and returns them as JPEG bytes. Both public
 * functions follow one path: a backdrop that covers the whole image, the subject painted over it
 * from back to front, a vignette, then the encoder. The shapes rely on this order, since later
 * ones hide the edges of earlier ones. The random lights come from a generator seeded inside the
 * call, so equal arguments draw the same scene again.
 */
#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#include "app/Demo.h"

namespace {

constexpr int kJpegQuality = 86;

std::string Jpeg(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", kJpegQuality);
    // The length is passed explicitly because JPEG data contains zero bytes, which would end a
    // plain C string early.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Light colour first, dark second, blended from the top left corner to the bottom right. The six
// rows match the % 6 in PaintBackdrop, so their number must change in both places.
const QColor kBackgrounds[][2] = {
    {QColor(246, 214, 222), QColor(170, 92, 128)}, {QColor(214, 228, 244), QColor(92, 118, 170)},
    {QColor(240, 228, 206), QColor(176, 128, 82)}, {QColor(218, 238, 226), QColor(82, 146, 120)},
    {QColor(236, 222, 246), QColor(128, 96, 170)}, {QColor(250, 232, 214), QColor(196, 110, 86)},
};
const QColor kHair[] = {QColor(226, 196, 138), QColor(140, 98, 62), QColor(176, 78, 40), QColor(52, 36, 30)};
const QColor kDresses[] = {QColor(128, 32, 64), QColor(38, 70, 120), QColor(236, 236, 240),
                           QColor(46, 110, 96), QColor(92, 52, 120), QColor(200, 96, 80)};

/// A soft gradient with out-of-focus lights, the background of every demo picture.
void PaintBackdrop(QPainter& painter, const QSize& size, int scheme, QRandomGenerator& random)
{
    const QColor* colors = kBackgrounds[scheme % 6];
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, colors[0]);
    gradient.setColorAt(1, colors[1]);
    painter.fillRect(QRect(QPoint(0, 0), size), gradient);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 14; ++i) {
        // From 4% up to 16% of the width: 9.2 to 36.8 pixels on a picture 230 wide.
        const double r = size.width() * (0.04 + random.bounded(0.12));
        const QPointF centre(random.bounded(size.width()), random.bounded(size.height() * 0.7));
        QRadialGradient light(centre, r);
        light.setColorAt(0, QColor(255, 255, 255, 90));
        light.setColorAt(1, QColor(255, 255, 255, 0));
        painter.setBrush(light);
        painter.drawEllipse(centre, r, r);
    }
}

void PaintVignette(QPainter& painter, const QSize& size)
{
    // Clear up to 0.6 of the radius, then darker outwards. At 230 x 300 the radius is 225 around
    // (115, 135), so the inner 135 pixels stay untouched and a bottom corner, 201 pixels away,
    // gets an alpha of about 81.
    QRadialGradient vignette(QPointF(size.width() / 2.0, size.height() * 0.45), size.height() * 0.75);
    vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
    vignette.setColorAt(1, QColor(20, 0, 10, 110));
    painter.fillRect(QRect(QPoint(0, 0), size), vignette);
}

}  // namespace

std::string DemoPortraitJpeg(int profile, int photo, int width, int height, int hairTone)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Profile 1, photo 2 gives 131 + 34 + 7 = 172. As 131 and 17 share no factor, two profiles
    // cannot get the same seed while photo numbers stay within 0 to 130.
    QRandomGenerator random(static_cast<quint32>(profile * 131 + photo * 17 + 7));
    const QSize size(width, height);
    PaintBackdrop(painter, size, profile + photo, random);

    const double w = width;
    const double h = height;
    static const double kShift[] = {0, 0, 0.07, -0.07};  // the small photo is centred
    const double cx = w * (0.5 + kShift[photo % 4]);
    const QColor hair = kHair[hairTone % 4];
    // Depends on the profile alone, so the face keeps its colour across a person's photos; profile
    // 2 gives (218, 176, 150).
    const QColor skin(238 - profile % 3 * 10, 200 - profile % 3 * 12, 178 - profile % 3 * 14);
    const QColor dress = kDresses[(profile + photo) % 6];
    painter.setPen(Qt::NoPen);

    // Hair falling behind the shoulders.
    QPainterPath back;
    back.addRoundedRect(QRectF(cx - w * 0.23, h * 0.16, w * 0.46, h * 0.56), w * 0.2, w * 0.2);
    painter.setBrush(hair.darker(115));
    painter.drawPath(back);
    // Shoulders and dress.
    QLinearGradient cloth(0, h * 0.7, 0, h);
    cloth.setColorAt(0, dress.lighter(120));
    cloth.setColorAt(1, dress.darker(130));
    painter.setBrush(cloth);
    // The ellipse is centred on the bottom edge, so just its upper half shows, and the gradient
    // above spans exactly that half.
    painter.drawEllipse(QRectF(cx - w * 0.42, h * 0.70, w * 0.84, h * 0.6));
    // Neck and face.
    painter.setBrush(skin.darker(108));
    // Reaches under the chin (the face ends at 56% of the height) and over the top of the dress
    // (from 70%), leaving no gap at either end.
    painter.drawRoundedRect(QRectF(cx - w * 0.065, h * 0.52, w * 0.13, h * 0.2), w * 0.04, w * 0.04);
    QRadialGradient face(QPointF(cx - w * 0.04, h * 0.36), w * 0.22);
    face.setColorAt(0, skin.lighter(108));
    face.setColorAt(1, skin.darker(104));
    painter.setBrush(face);
    painter.drawEllipse(QRectF(cx - w * 0.15, h * 0.22, w * 0.30, h * 0.34));
    // The fringe over the forehead.
    QPainterPath fringe;
    // Two curves enclose the fringe: the first goes over the crown, the second comes back lower,
    // across the forehead. Halfway along they lie at about 19% and 26% of the height, which hides
    // the top of the face at 22%.
    fringe.moveTo(cx - w * 0.17, h * 0.36);
    fringe.cubicTo(cx - w * 0.18, h * 0.14, cx + w * 0.18, h * 0.12, cx + w * 0.17, h * 0.36);
    fringe.cubicTo(cx + w * 0.10, h * 0.24, cx - w * 0.02, h * 0.22, cx - w * 0.17, h * 0.36);
    painter.setBrush(hair);
    painter.drawPath(fringe);

    PaintVignette(painter, size);
    painter.end();
    return Jpeg(image);
}

std::string DemoEngagedJpeg()
{
    const QSize size(230, 300);
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator random(2024);
    PaintBackdrop(painter, size, 0, random);

    // Two wedding rings, one through the other.
    QLinearGradient gold(0, 100, 0, 200);
    gold.setColorAt(0, QColor(255, 232, 150));
    gold.setColorAt(0.5, QColor(214, 164, 60));
    gold.setColorAt(1, QColor(255, 220, 130));
    QPen pen(QBrush(gold), 13);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen);
    // The centres are 48 apart and the radius is 44, so the rings overlap; their midpoint, x =
    // 116, is also the axis of the heart.
    painter.drawEllipse(QPointF(92, 150), 44, 44);
    painter.drawEllipse(QPointF(140, 150), 44, 44);
    // A small heart above them.
    QPainterPath heart;
    heart.moveTo(116, 92);
    heart.cubicTo(96, 72, 84, 96, 116, 112);
    heart.cubicTo(148, 96, 136, 72, 116, 92);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(196, 40, 80));
    // Moved up by 36, the tip goes from y = 112 to 76, clear of the rings, whose outer edge starts
    // at 99.5.
    painter.drawPath(heart.translated(0, -36));
    PaintVignette(painter, size);
    painter.end();
    return Jpeg(image);
}
