#pragma once

// Enumerations shared by many layers of the core. Later layers add to these,
// never redefine them.

namespace karvo {

// The server's character set, learnt at login.
enum VORNLocale : int {
    LOCALE_UNICODE = 0,
    LOCALE_ASCII = 1,
    LOCALE_UTF8 = 2,
    LOCALE_ISO8859_1 = 3,
    LOCALE_ISO8859_2 = 4,
    LOCALE_ISO8859_3 = 5,
    LOCALE_ISO8859_4 = 6,
    LOCALE_ISO8859_5 = 7,
    LOCALE_ISO8859_6 = 8,
    LOCALE_ISO8859_7 = 9,
    LOCALE_ISO8859_8 = 10,
    LOCALE_ISO8859_9 = 11,
    LOCALE_ISO8859_10 = 12,
    LOCALE_ISO8859_11 = 13,
    LOCALE_ISO8859_12 = 14,
    LOCALE_ISO8859_13 = 15,
    LOCALE_ISO8859_14 = 16,
    LOCALE_ISO8859_15 = 17,
    LOCALE_ISO8859_16 = 18,
    LOCALE_ARABIC = 19,
    LOCALE_CYRILLIC = 20,
    LOCALE_GREEK = 21,
    LOCALE_HEBREW = 22,
    LOCALE_THAI = 23,
    LOCALE_LATIN_1 = 24,
    LOCALE_LATIN_2 = 25,
    LOCALE_LATIN_3 = 26,
    LOCALE_LATIN_4 = 27,
    LOCALE_LATIN_5 = 28,
    LOCALE_LATIN_6 = 29,
    LOCALE_LATIN_7 = 30,
    LOCALE_LATIN_8 = 31,
    LOCALE_LATIN_9 = 32,
    LOCALE_LATIN_10 = 33,
    LOCALE_CP866 = 34,
    LOCALE_CP874 = 35,
    LOCALE_CP1250 = 36,
    LOCALE_CP1251 = 37,
    LOCALE_CP1252 = 38,
    LOCALE_CP1253 = 39,
    LOCALE_CP1254 = 40,
    LOCALE_CP1255 = 41,
    LOCALE_CP1256 = 42,
    LOCALE_CP1257 = 43,
    LOCALE_CP1258 = 44,
};

// The value type a caller asks for or declares.
enum MetaType : int {
    MetaType_NONE = 0,
    MetaType_BOOL = 1,
    MetaType_BYTES = 2,
    MetaType_INTEGER = 3,
    MetaType_DOUBLE = 4,
    MetaType_DECIMAL = 5,
    MetaType_STRING = 6,
    MetaType_VORNLIST = 7,
    MetaType_VARIANT = 8,
    MetaType_BOOL_NOTNULL = 9,
    MetaType_BYTES_NOTNULL = 10,
    MetaType_INTEGER_NOTNULL = 11,
    MetaType_DOUBLE_NOTNULL = 12,
    MetaType_DECIMAL_NOTNULL = 13,
    MetaType_STRING_NOTNULL = 14,
    MetaType_VORNLIST_NOTNULL = 15,
    MetaType_VARIANT_NOTNULL = 16,
    MetaType_TUPLE = 17,
    MetaType_DATETIME = 18,
    MetaType_DATE = 19,
    MetaType_TIME = 20,
};

// Kinds of host collections the gateway marshals.
enum CollectionType : int {
    COLLECTION_NONE = 0,
    BINARY_STREAM = 1,
    CHAR_STREAM = 2,
    DATATYPE_LIST = 3,
    OBJECT_LIST = 4,
    MIXED_LIST = 5,
};

} // namespace karvo
