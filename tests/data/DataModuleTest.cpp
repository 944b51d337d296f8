// The data module: its field list, its datasets' orders and the start-up sequence.
#include <gtest/gtest.h>

#include "data/qd_dm.h"
#include "support/TestDatabase.h"

namespace {

// Writes its dataset's name into a log whenever that dataset reports a reset. Observers share one
// log by reference, which records the order across datasets; the log must outlive them.
struct OpenLog : DatasetObserver {
    OpenLog(std::vector<std::string>& into, const std::string& dataset) : log(into), name(dataset) {}
    void DataReset() override { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

}  // namespace

TEST(DataModule, ProfileFieldsComeInTheirFixedOrderWithTheirKindsAndCaptions)
{
    using K = FieldKind;
    using T = FieldType;
    // A size of 0 means that the size is not compared.
    struct Expected {
        const char* name;
        K kind;
        T type;
        int size;
        const char* label;
    };
    // The position in this table is the field's index, so inserting or moving a field means
    // changing the table at the same place.
    const Expected expected[] = {
        {"GIRL_ID", K::Data, T::Integer, 0, "Код"},
        {"NAME", K::Data, T::Text, 80, "Имя"},
        {"DATE_OF_BIRTH", K::Data, T::Date, 0, "Дата рождения"},
        {"HEIGHT", K::Data, T::Integer, 0, "Рост"},
        {"WEIGHT", K::Data, T::Integer, 0, "Вес"},
        {"EYES_ID", K::Data, T::Integer, 0, "EYES_ID"},
        {"HAIR_ID", K::Data, T::Integer, 0, "HAIR_ID"},
        {"NATION_ID", K::Data, T::Integer, 0, "NATION_ID"},
        {"MARITAL_STATUS_ID", K::Data, T::Integer, 0, "MARITAL_STATUS_ID"},
        {"EDUCATION_ID", K::Data, T::Integer, 0, "EDUCATION_ID"},
        {"OCUPATION_ID", K::Data, T::Integer, 0, "OCUPATION_ID"},
        {"RELIGION_ID", K::Data, T::Integer, 0, "RELIGION_ID"},
        {"LONG_PHRASE", K::Data, T::Text, 2000, "О себе"},
        {"SHORT_PHRASE", K::Data, T::Text, 80, "Короткая фраза"},
        {"CHILDREN", K::Data, T::Text, 80, "Дети"},
        {"E_MAIL", K::Data, T::Text, 80, "E-mail"},
        {"EYES", K::Lookup, T::Text, 20, "Цвет глаз"},
        {"HAIR", K::Lookup, T::Text, 20, "Цвет волос"},
        {"NATION", K::Lookup, T::Text, 20, "Национальность"},
        {"MARITAL_STATUS", K::Lookup, T::Text, 20, "Семейное положение"},
        {"EDUCATION", K::Lookup, T::Text, 20, "Образование"},
        {"OCUPATION", K::Lookup, T::Text, 20, "Занимаемая должность"},
        {"RELIGION", K::Lookup, T::Text, 20, "Религия"},
        {"SMALL_PICTURE", K::Data, T::Blob, 0, "Фото"},
        {"ID", K::Data, T::Integer, 0, "ID"},
        {"AGE", K::Calculated, T::Integer, 0, "Возраст"},
        {"ZODIAC_SIGN", K::Calculated, T::Text, 20, "Знак зодиака"},
        {"ENGAGED", K::Data, T::Integer, 0, "ENGAGED"},
        {"PRIORITY", K::Data, T::Integer, 0, "Приоритет"},
    };
    // No connection is made: the field list exists before any database is opened.
    Tdm m;
    // Asserted, not just expected, because the loop below indexes both the fields and the table up
    // to 28.
    ASSERT_EQ(m.qryGirls.FieldCount(), 29);
    for (int i = 0; i < 29; ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        TField& f = m.qryGirls.Fields(i);
        EXPECT_EQ(f.FieldName(), e.name);
        EXPECT_EQ(f.Kind(), e.kind);
        EXPECT_EQ(f.Type(), e.type);
        if (e.size) {
            EXPECT_EQ(f.Def().size, e.size);
        }
        EXPECT_EQ(f.DisplayLabel(), e.label);
    }
    EXPECT_EQ(m.qryGirls.FieldByName("DATE_OF_BIRTH").Def().displayFormat, "dd.MM.yyyy");
    ASSERT_EQ(m.qryPict.FieldCount(), 3);
    EXPECT_EQ(m.qryPict.Fields(2).FieldName(), "PIC_VALUE");
}

TEST(DataModule, StartUpOpensTheProfilesWithTheirDictionariesInFieldOrderThenThePhotos)
{
    TestDatabase db;
    Tdm m;
    // Only a list to loop over; the opening order is checked against the log further down.
    std::vector<TDataset*> all = {&m.qryNations,   &m.qryMaritalStatus, &m.qryEducations, &m.qryColors,
                                  &m.qryReligions, &m.qryOcupations,    &m.qryGirls,      &m.qryPict};
    for (TDataset* d : all) EXPECT_FALSE(d->Active()) << d->Name();
    EXPECT_FALSE(m.Database.Connected());
    EXPECT_EQ(m.Database.DefaultTransaction(), &m.trRead);

    std::vector<std::string> log;
    std::vector<std::unique_ptr<OpenLog>> observers;
    for (TDataset* d : all) {
        // The observers are attached before the connection so that the first opening is logged.
        // The datasets get plain pointers, which stay valid while the vector grows because each
        // observer is allocated on its own.
        observers.push_back(std::make_unique<OpenLog>(log, d->Name()));
        d->AddObserver(observers.back().get());
    }
    m.ConnectAndOpen(db.Settings());
    // The dictionaries follow the order of the lookup fields. EYES and HAIR both come from the
    // colours, so qryColors opens first and appears once. Comparing the whole log also shows that
    // no dataset was reset twice.
    EXPECT_EQ(log, (std::vector<std::string>{"qryColors", "qryNations", "qryMaritalStatus", "qryEducations",
                                             "qryOcupations", "qryReligions", "qryGirls", "qryPict"}));
    // After start-up only the read transaction is running.
    EXPECT_TRUE(m.trRead.Active());
    EXPECT_FALSE(m.trWrite.Active());
    // The observers are declared after the module and destroyed before it, so they are detached
    // while they still exist.
    for (std::size_t i = 0; i < all.size(); ++i) all[i]->RemoveObserver(observers[i].get());
}

TEST(DataModule, ColoursAndOccupationsAreSortedByCaption)
{
    TestDatabase db;
    // Inserted as b, c, a, so neither the order of insertion nor that of the ids could give the
    // expected abc.
    for (const char* caption : {"b", "c", "a"}) {
        db.InsertDictionaryRow("COLORS", caption);
        db.InsertDictionaryRow("OCUPATIONS", caption);
    }
    Tdm m;
    m.ConnectAndOpen(db.Settings());
    for (TDataset* d : {&m.qryColors, &m.qryOcupations}) {
        SCOPED_TRACE(d->Name());
        std::string order;
        for (d->First(); !d->Eof(); d->Next()) order += d->FieldByName("CAPTION").AsString();
        EXPECT_EQ(order, "abc");
        EXPECT_EQ(d->Fields(0).FieldName(), d == &m.qryColors ? "COLOR_ID" : "OCUPATION_ID");
    }
}

TEST(DataModule, AFailedConnectionLeavesEverythingClosed)
{
    TestDatabase db;
    ConnectionSettings settings = db.Settings();
    // A file that does not exist, in the folder of a working database.
    settings.database = db.Folder() + "DB/MISSING.GDB";
    Tdm m;
    EXPECT_THROW(m.ConnectAndOpen(settings), DbError);
    EXPECT_FALSE(m.Database.Connected());
    EXPECT_FALSE(m.qryGirls.Active());
    // Opening a dataset by hand without a connection fails too, rather than giving an empty
    // result.
    EXPECT_THROW(m.qryGirls.Open(), DbError);
    // The same module object must still be able to connect after the failure.
    m.ConnectAndOpen(db.Settings());
    EXPECT_TRUE(m.qryPict.Active());
}
