// velmora_bench_data DB_FILE N
//
// Creates a profile database of N profiles from the project's schema: every dictionary filled,
// Cyrillic names and texts, one profile in 20 engaged, each profile with a small photo of about
// 10 KB and three large photos of about 60 KB. The photos are real JPEG files made once with Qt
// and told apart by a comment segment, so every photo has its own MD5. Everything goes in
// through one prepared statement per table, in one transaction.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include "bench/BenchFirebird.h"
#include "data/Cp1251.h"
#include "data/Database.h"
#include "data/ProfileDatabase.h"

namespace {

using Firebird::IAttachment;
using Firebird::IMessageMetadata;
using Firebird::IStatement;
using Firebird::ITransaction;

// Each profile takes three consecutive PIC_IDs, so 1000 profiles give 3000 PICS rows and leave
// GEN_PIC_ID at 3000.
constexpr int kLargePhotosPerProfile = 3;
constexpr int kEngagedEvery = 20;
// JPEG encoding is done only for this many small and this many large pictures, 16 searches
// whatever N is; the photos stored are copies told apart by VariedPhoto.
constexpr int kBasePhotos = 8;

// Turns a UTF-8 literal into the Windows-1251 bytes that Message::SetText stores, and throws when
// a character has no place in that code page. One byte per character is what lets Phrase cut a
// text anywhere.
std::string Cp(const char* utf8)
{
    std::string bytes;
    if (!Utf8ToCp1251(utf8, &bytes)) throw std::runtime_error(std::string("not Windows-1251: ") + utf8);
    return bytes;
}

std::vector<std::string> CpList(std::initializer_list<const char*> words)
{
    std::vector<std::string> list;
    for (const char* w : words) list.push_back(Cp(w));
    return list;
}

/// JPEG bytes of a photo-like picture (soft gradients with grain), at the quality whose size
/// comes closest to the target.
std::string MakeJpeg(int width, int height, std::uint32_t seed, int targetBytes)
{
    std::mt19937 random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    const int r0 = static_cast<int>(random() % 200), g0 = static_cast<int>(random() % 200),
              b0 = static_cast<int>(random() % 200);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // One grain value shifts all three channels, blue by half, and makes the picture
            // harder to compress. The remainder keeps a channel in 0..255 by wrapping: red reaches
            // at most 199 + 54 + 47 = 300, which becomes 44.
            const int grain = static_cast<int>(random() % 48);
            line[x] = qRgb((r0 + x * 55 / width + grain) % 256, (g0 + y * 55 / height + grain) % 256,
                           (b0 + (x + y) * 40 / (width + height) + grain / 2) % 256);
        }
    }
    std::string best;
    // Binary search over the quality, relying on the size growing with it: 50 first, then 73 if
    // that file was too small or 27 if not, so at most seven encodings.
    int low = 5, high = 95;
    while (low <= high) {
        const int quality = (low + high) / 2;
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "JPG", quality)) throw std::runtime_error("Qt cannot write JPEG");
        std::string candidate(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        // The search may end on the worse side of the target, so the closest candidate is
        // remembered instead of the last; on a tie the earlier one stays. The sizes are made
        // signed before subtracting, as an unsigned difference would wrap for a file below the
        // target.
        if (best.empty() || std::abs(static_cast<long>(candidate.size()) - targetBytes) <
                                std::abs(static_cast<long>(best.size()) - targetBytes))
            best = candidate;
        if (static_cast<int>(candidate.size()) < targetBytes)
            low = quality + 1;
        else
            high = quality - 1;
    }
    return best;
}

/// The base photo with a comment segment right after the start marker that names the photo,
/// so that no two photos have the same bytes while each stays a valid JPEG.
std::string VariedPhoto(const std::string& base, int photoId, std::mt19937_64& random)
{
    std::string comment = "velmora bench photo " + std::to_string(photoId) + " ";
    for (int i = 0; i < 16; ++i) comment.push_back(static_cast<char>('a' + random() % 26));
    // The JPEG segment length counts its own two bytes but not the marker. For photo 7 the text
    // has 20 + 1 + 1 + 16 = 38 bytes, so the length is 40 and the photo grows by 42.
    const std::size_t length = comment.size() + 2;
    std::string out;
    out.reserve(base.size() + length + 2);
    out.append(base, 0, 2);  // FF D8
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(0xFE));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(comment);
    out.append(base, 2, std::string::npos);
    return out;
}

/// An input message of a prepared statement, filled by position.
class Message {
public:
    // The metadata is held by a reference of its own, released in the destructor, so Fill may free
    // the statement before the message goes. The status object is only borrowed and must outlive
    // the message.
    Message(bench::FbStatus& st, IStatement* statement) : m_st(st), m_meta(statement->getInputMetadata(&st))
    {
        // The buffer is reused from row to row, and a zero indicator means not null. A position
        // the caller forgets would therefore send a zero or the previous row's value, not NULL, so
        // Fill sets every parameter before each execute.
        m_buffer.assign(m_meta->getMessageLength(&st), 0);
    }
    ~Message() { m_meta->release(); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    IMessageMetadata* Meta() const { return m_meta; }
    unsigned char* Data() { return m_buffer.data(); }

    void SetNull(unsigned i) { Indicator(i) = -1; }
    void SetInt(unsigned i, std::int32_t value)
    {
        Indicator(i) = 0;
        std::memcpy(At(i), &value, sizeof value);
    }
    // Lays the value out as a VARCHAR: a 16-bit length, then the bytes. The size is checked first,
    // since a longer text would run past its field. A shorter text may leave bytes of the previous
    // row behind it, which the length excludes.
    void SetText(unsigned i, const std::string& bytes)
    {
        if (bytes.size() > m_meta->getLength(&m_st, i)) throw std::runtime_error("text too long: " + bytes);
        Indicator(i) = 0;
        const auto length = static_cast<ISC_USHORT>(bytes.size());
        std::memcpy(At(i), &length, sizeof length);
        std::memcpy(At(i) + sizeof length, bytes.data(), bytes.size());
    }
    void SetDate(unsigned i, int year, int month, int day)
    {
        Indicator(i) = 0;
        const ISC_DATE date = bench::Master()->getUtilInterface()->encodeDate(year, month, day);
        std::memcpy(At(i), &date, sizeof date);
    }
    // Only the blob's id goes into the row; the blob itself must already be written with WriteBlob
    // in the transaction that executes the insert.
    void SetBlob(unsigned i, const ISC_QUAD& id)
    {
        Indicator(i) = 0;
        std::memcpy(At(i), &id, sizeof id);
    }

private:
    unsigned char* At(unsigned i) { return m_buffer.data() + m_meta->getOffset(&m_st, i); }
    ISC_SHORT& Indicator(unsigned i)
    {
        return *reinterpret_cast<ISC_SHORT*>(m_buffer.data() + m_meta->getNullOffset(&m_st, i));
    }

    bench::FbStatus& m_st;
    IMessageMetadata* m_meta;
    std::vector<unsigned char> m_buffer;
};

// Writes the bytes in pieces of at most kSegmentBuffer, the last one holding the remainder; empty
// input gives a blob without segments. The returned id is a temporary one until a row that refers
// to it is stored in the same transaction.
ISC_QUAD WriteBlob(bench::FbStatus& st, IAttachment* att, ITransaction* tra, const std::string& bytes)
{
    ISC_QUAD id{};
    Firebird::IBlob* blob = att->createBlob(&st, tra, &id, 0, nullptr);
    for (std::size_t at = 0; at < bytes.size(); at += bench::kSegmentBuffer) {
        const std::size_t n = std::min<std::size_t>(bench::kSegmentBuffer, bytes.size() - at);
        blob->putSegment(&st, static_cast<unsigned>(n), bytes.data() + at);
    }
    blob->close(&st);
    return id;
}

void Execute(bench::FbStatus& st, IAttachment* att, ITransaction* tra, const std::string& sql)
{
    att->execute(&st, tra, 0, sql.c_str(), 3, nullptr, nullptr, nullptr, nullptr);
}

// Caption i, counted from 0, gets the key i + 1, so the keys run from 1 without gaps and Fill can
// draw a valid one from the number of captions alone.
struct Dictionary {
    const char* table;
    const char* key;
    const char* generator;
    std::vector<std::string> captions;
};

// The order matters: Fill picks entries by index, 3 for the colours and 0, 1, 2, 5 and 4 for the
// other columns, so a new dictionary belongs at the end.
std::vector<Dictionary> Dictionaries()
{
    return {
        {"NATIONS", "NATION_ID", "GEN_NATION_ID",
         CpList({"русская", "украинка", "белоруска", "татарка", "казашка", "армянка", "грузинка", "молдаванка"})},
        {"MARITAL_STATUS", "MARITAL_STATUS_ID", "GEN_MARITAL_STATUS_ID",
         CpList({"не замужем", "разведена", "вдова", "живёт раздельно"})},
        {"EDUCATIONS", "EDUCATION_ID", "GEN_EDUCATION_ID",
         CpList({"среднее", "среднее специальное", "неоконченное высшее", "высшее", "два высших", "учёная степень"})},
        {"COLORS", "COLOR_ID", "GEN_COLOR_ID",
         CpList({"карие", "голубые", "зелёные", "серые", "чёрные", "русые", "светлые", "рыжие", "каштановые"})},
        {"RELIGIONS", "RELIGION_ID", "GEN_RELIGION_ID",
         CpList({"православная", "католическая", "мусульманская", "иудейская", "не исповедует"})},
        {"OCUPATIONS", "OCUPATION_ID", "GEN_OCUPATION_ID",
         CpList({"врач", "учительница", "бухгалтер", "инженер", "менеджер", "студентка", "юрист", "парикмахер",
                 "продавец", "программист", "медсестра", "переводчица"})},
    };
}

/// A paragraph of Cyrillic words of about the given length in bytes.
std::string Phrase(std::mt19937_64& random, const std::vector<std::string>& words, std::size_t bytes)
{
    std::string text;
    while (text.size() < bytes) {
        if (!text.empty()) text.push_back(' ');
        text += words[random() % words.size()];
    }
    // The loop overshoots by up to a word, and the cut brings the text to exactly the asked size,
    // perhaps inside its last word.
    text.resize(bytes);
    return text;
}

// Encodes the base photos first, then loads everything in one transaction: dictionaries, then each
// profile followed by its large photos, so that a row comes after those it refers to. An exception
// leaves before the commit, so no partial set of rows is committed.
void Fill(bench::FbStatus& st, IAttachment* att, int profiles)
{
    // The count is part of the seed, so the same N repeats the same sequence of random numbers
    // while another N gives other data; 1000 gives the seed 20241601.
    std::mt19937_64 random(20240601u + static_cast<unsigned>(profiles));
    std::vector<std::string> small, large;
    for (int i = 0; i < kBasePhotos; ++i) {
        small.push_back(MakeJpeg(150, 200, 100 + i, 10 * 1024));
        large.push_back(MakeJpeg(480, 640, 200 + i, 60 * 1024));
    }

    ITransaction* tra = att->startTransaction(&st, 0, nullptr);
    const std::vector<Dictionary> dictionaries = Dictionaries();
    for (const Dictionary& d : dictionaries) {
        IStatement* insert = att->prepare(
            &st, tra, 0, (std::string("INSERT INTO ") + d.table + " (" + d.key + ", CAPTION) VALUES (?, ?)").c_str(), 3,
            0);
        Message message(st, insert);
        for (std::size_t i = 0; i < d.captions.size(); ++i) {
            message.SetInt(0, static_cast<std::int32_t>(i + 1));
            message.SetText(1, d.captions[i]);
            insert->execute(&st, tra, message.Meta(), message.Data(), nullptr, nullptr);
        }
        insert->free(&st);
        // The keys were given by hand, so the generator is moved to the last one: after the 8
        // nations it stands at 8, and the next key drawn from it by a step of 1 is 9.
        Execute(st, att, tra, std::string("SET GENERATOR ") + d.generator + " TO " + std::to_string(d.captions.size()));
    }

    const auto firstNames = CpList({"Анна", "Мария", "Елена", "Ольга", "Наталья", "Ирина", "Светлана", "Татьяна",
                                    "Юлия", "Екатерина", "Дарья", "Алёна", "Ксения", "Виктория", "Людмила"});
    const auto lastNames = CpList({"Иванова", "Смирнова", "Кузнецова", "Попова", "Соколова", "Лебедева", "Козлова",
                                   "Новикова", "Морозова", "Петрова", "Волкова", "Соловьёва", "Васильева", "Зайцева"});
    const auto words = CpList({"люблю",     "путешествия", "книги",   "музыку",  "добрая", "весёлая",   "семья",
                               "дети",      "дом",         "природа", "море",    "горы",   "кулинария", "танцы",
                               "искренний", "надёжный",    "мужчина", "счастье", "уют",    "театр",     "спорт",
                               "верность",  "заботливая",  "ищу",     "спутника"});
    const auto shortPhrases = CpList(
        {"Ищу своё счастье", "Верю в любовь", "Жду тебя", "Люблю жизнь", "Хочу создать семью", "Добрая и нежная"});
    const auto children = CpList({"нет", "сын", "дочь", "сын и дочь", "двое сыновей"});
    const std::size_t nColors = dictionaries[3].captions.size();

    IStatement* girls = att->prepare(
        &st, tra, 0,
        "INSERT INTO GIRLS (GIRL_ID, NAME, DATE_OF_BIRTH, HEIGHT, WEIGHT, EYES_ID, HAIR_ID, NATION_ID, "
        "MARITAL_STATUS_ID, EDUCATION_ID, OCUPATION_ID, RELIGION_ID, LONG_PHRASE, SHORT_PHRASE, CHILDREN, E_MAIL, "
        "SMALL_PICTURE, ID, ENGAGED, PRIORITY) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        3, 0);
    IStatement* pics =
        att->prepare(&st, tra, 0, "INSERT INTO PICS (PIC_ID, GIRL_ID, PIC_VALUE) VALUES (?, ?, ?)", 3, 0);
    Message g(st, girls);
    Message p(st, pics);
    // picId numbers only the PICS rows, photoNumber also the small pictures: profile 2 uses
    // PIC_IDs 4 to 6 but photo numbers 5 to 8.
    int picId = 0;
    int photoNumber = 0;
    for (int id = 1; id <= profiles; ++id) {
        g.SetInt(0, id);
        g.SetText(1, firstNames[random() % firstNames.size()] + " " + lastNames[random() % lastNames.size()]);
        // Years run from 1960 to 2004, and days stop at 28 so that the date exists in every month.
        g.SetDate(2, 1960 + static_cast<int>(random() % 45), 1 + static_cast<int>(random() % 12),
                  1 + static_cast<int>(random() % 28));
        g.SetInt(3, 155 + static_cast<int>(random() % 30));
        g.SetInt(4, 45 + static_cast<int>(random() % 30));
        g.SetInt(5, 1 + static_cast<int>(random() % nColors));
        g.SetInt(6, 1 + static_cast<int>(random() % nColors));
        // NATION_ID, MARITAL_STATUS_ID, EDUCATION_ID, OCUPATION_ID, RELIGION_ID
        const std::size_t dictionaryOf[] = {0, 1, 2, 5, 4};
        // Positions 7 to 11 follow the column list of the insert, while dictionaryOf maps them to
        // the order of Dictionaries(). For f = 3 that is position 10, OCUPATION_ID, and dictionary
        // 5 with 12 captions, giving keys 1 to 12.
        for (unsigned f = 0; f < 5; ++f) {
            const std::size_t size = dictionaries[dictionaryOf[f]].captions.size();
            g.SetInt(7 + f, 1 + static_cast<int>(random() % size));
        }
        g.SetText(12, Phrase(random, words, 400 + random() % 1200));
        g.SetText(13, shortPhrases[random() % shortPhrases.size()]);
        g.SetText(14, children[random() % children.size()]);
        g.SetText(15, "client" + std::to_string(id) + "@example.ru");
        g.SetBlob(16, WriteBlob(st, att, tra, VariedPhoto(small[random() % small.size()], ++photoNumber, random)));
        g.SetInt(17, 10000 + id);
        g.SetInt(18, id % kEngagedEvery == 0 ? 1 : 0);
        const int priorities[] = {100, 100, 100, 50, 200};
        g.SetInt(19, priorities[random() % 5]);
        girls->execute(&st, tra, g.Meta(), g.Data(), nullptr, nullptr);

        for (int k = 0; k < kLargePhotosPerProfile; ++k) {
            p.SetInt(0, ++picId);
            p.SetInt(1, id);
            p.SetBlob(2, WriteBlob(st, att, tra, VariedPhoto(large[random() % large.size()], ++photoNumber, random)));
            pics->execute(&st, tra, p.Meta(), p.Data(), nullptr, nullptr);
        }
    }
    girls->free(&st);
    pics->free(&st);
    Execute(st, att, tra, "SET GENERATOR GEN_GIRL_ID TO " + std::to_string(profiles));
    Execute(st, att, tra, "SET GENERATOR GEN_PIC_ID TO " + std::to_string(picId));
    tra->commit(&st);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_bench_data DB_FILE N\n");
        return 2;
    }
    QCoreApplication app(argc, argv);  // for Qt's JPEG writer plugin
    const std::string path = argv[1];
    const int profiles = std::atoi(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    try {
        ConnectionSettings settings;
        settings.database = path;
        CreateProfileDatabase(settings);  // also prepares the engine's environment for this process

        bench::FbStatus st;
        Firebird::IProvider* provider = bench::Master()->getDispatcher();
        // Bulk loading needs no flush to disk after every page; the file gets its forced writes back.
        IAttachment* att = bench::Attach(st, provider, path, 0);
        Fill(st, att, profiles);
        att->detach(&st);
        // This attachment does no work; it is made only for its last argument, which turns forced
        // writes on again after the load.
        att = bench::Attach(st, provider, path, 1);
        att->detach(&st);
        provider->release();
    }
    catch (const Firebird::FbException& e) {
        // FbException does not derive from std::exception, so the handler below would not catch
        // it.
        std::fprintf(stderr, "velmora_bench_data: %s\n", bench::ErrorText(e).c_str());
        return 1;
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench_data: %s\n", e.what());
        return 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%d profiles in %.2f s\n", profiles, elapsed.count());
    return 0;
}
