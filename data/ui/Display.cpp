#include "data/ui/Display.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStringDecoder>
#include <QStringEncoder>

#include "data/ErrorText.h"
#include "data/ui/ErrorReport.h"

namespace {

constexpr char kCodePage[] = "windows-1251";

// Single-byte code page: decoding carries no state from one call to the next, so one decoder
// per thread serves every call.
QStringDecoder& Decoder()
{
    thread_local QStringDecoder decoder(kCodePage);
    return decoder;
}

// A fresh encoder each time: once an encoder has met a character it cannot convert, it keeps
// failing even after resetState().
bool Encodes(QStringView text, QByteArray* bytes)
{
    QStringEncoder encoder(kCodePage);
    QByteArray out = encoder(text);
    if (!encoder.isValid() || encoder.hasError()) return false;
    if (bytes != nullptr) *bytes = std::move(out);
    return true;
}

QString RefusalText(QStringView character)
{
    const char32_t codePoint = character.size() == 2 ? QChar::surrogateToUcs4(character[0], character[1])
                                                     : character[0].unicode();
    const QString code = QStringLiteral("U+%1").arg(static_cast<uint>(codePoint), 4, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral("Символ «%1» (%2) нельзя сохранить: его нет в кодировке Windows-1251.")
        .arg(character.toString(), code);
}

}  // namespace

QString ToDisplay(std::string_view bytes)
{
    return Decoder()(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

bool FromDisplay(const QString& text, std::string* bytes, QString* error)
{
    if (!Decoder().isValid() || !QStringEncoder(kCodePage).isValid()) {
        if (error != nullptr) *error = QStringLiteral("Кодировка Windows-1251 недоступна.");
        return false;
    }
    QByteArray encoded;
    if (Encodes(text, &encoded)) {
        if (bytes != nullptr) bytes->assign(encoded.constData(), static_cast<std::size_t>(encoded.size()));
        return true;
    }
    // Name the first character that has no byte; the encoder reports no position.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QStringView character = QStringView(text).mid(i, length);
        if (!Encodes(character, nullptr)) {
            if (error != nullptr) *error = RefusalText(character);
            return false;
        }
        i += length - 1;
    }
    if (error != nullptr) *error = QStringLiteral("Текст нельзя сохранить в кодировке Windows-1251.");
    return false;
}

void ShowErrorBox(QWidget* parent, const std::string& message)
{
    OpenErrorBox(parent, FromUtf8(ErrorBoxText(message)));
}

bool AskConfirm(QWidget* parent, const QString& question, DefaultAnswer byDefault)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), question, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("confirmBox"));
    QPushButton* yes = box.addButton(QStringLiteral("Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
    yes->setObjectName(QStringLiteral("yesButton"));
    no->setObjectName(QStringLiteral("noButton"));
    box.setDefaultButton(byDefault == DefaultAnswer::Yes ? yes : no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}
