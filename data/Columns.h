#pragma once

// Column names of the profile database, spelled as the schema spells them.

// GIRLS: one profile a row.
inline constexpr char kGirlIdColumn[] = "GIRL_ID";
inline constexpr char kNameColumn[] = "NAME";
inline constexpr char kDateOfBirthColumn[] = "DATE_OF_BIRTH";
inline constexpr char kHeightColumn[] = "HEIGHT";
inline constexpr char kWeightColumn[] = "WEIGHT";
inline constexpr char kEyesIdColumn[] = "EYES_ID";
inline constexpr char kHairIdColumn[] = "HAIR_ID";
inline constexpr char kNationIdColumn[] = "NATION_ID";
inline constexpr char kMaritalStatusIdColumn[] = "MARITAL_STATUS_ID";
inline constexpr char kEducationIdColumn[] = "EDUCATION_ID";
inline constexpr char kOcupationIdColumn[] = "OCUPATION_ID";
inline constexpr char kReligionIdColumn[] = "RELIGION_ID";
inline constexpr char kLongPhraseColumn[] = "LONG_PHRASE";
inline constexpr char kShortPhraseColumn[] = "SHORT_PHRASE";
inline constexpr char kChildrenColumn[] = "CHILDREN";
inline constexpr char kEmailColumn[] = "E_MAIL";
inline constexpr char kSmallPictureColumn[] = "SMALL_PICTURE";
inline constexpr char kIdColumn[] = "ID";
inline constexpr char kEngagedColumn[] = "ENGAGED";
inline constexpr char kPriorityColumn[] = "PRIORITY";

// PICS: the large photos of a profile.
inline constexpr char kPicIdColumn[] = "PIC_ID";
inline constexpr char kPicValueColumn[] = "PIC_VALUE";

// The dictionaries: a key column of their own and the caption.
inline constexpr char kColorIdColumn[] = "COLOR_ID";
inline constexpr char kCaptionColumn[] = "CAPTION";

// Fields the data module computes for every profile row.
inline constexpr char kAgeField[] = "AGE";
inline constexpr char kZodiacSignField[] = "ZODIAC_SIGN";
