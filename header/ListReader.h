#pragma once

#include <string>

#include "CoreTypes.h"
#include "Export.h"
#include "ListItem.h"
#include "Variable.h"

namespace karvo {

class VORNList;

// Reads the items of an encoded list one after the other, in place.
//
// Every getter first advances to the next item. The bytes are outside input: an item that
// does not lie inside the list raises 1033 (ERROR_LIST_FORMAT), and the typed getters raise
// 1035 (ERROR_LIST_END) when no item is left instead of reading past the list.
class KARVO_EXPORT ListReader {
public:
    // A buffer of its own of 1024 bytes; the message reader re-points the cursor.
    explicit ListReader(VORNLocale locale);
    // The caller's bytes, read in place and never freed; with null, size bytes of its own.
    ListReader(unsigned char* bytes, unsigned long size, VORNLocale locale);
    virtual ~ListReader();
    ListReader(ListReader const&) = delete;
    ListReader& operator=(ListReader const&) = delete;

    // ---- position ----
    virtual void next();
    // True when the last advance found no item (the cursor is at the end of the list).
    virtual bool isPastLastItem();
    // True when the current item is the one-byte undefined item.
    virtual bool isUndefined();
    // next(), then 1035 past the last item or 1036 on an undefined item; false otherwise.
    virtual bool nextUnlessUndefined();
    // True when no item follows the current one.
    bool isEnd() const;
    void moveToEnd();
    int getOffset() const;
    unsigned long getBufferSize() const { return bufferSize; }
    // The item at offset, decoded as get() does; reading goes on after it.
    Variable* getAtOffset(int offset);
    // A new reader over its own copy of the bytes from start up to the next offset, led by the
    // SQL empty string item 03 01 00 when withEmptyFirst is set.
    ListReader* getOutputParameterList(int start, bool withEmptyFirst);

    ListItem* getListItem() const { return item; }
    VORNLocale getLocale() const { return locale; }

    // ---- typed getters ----
    // The next item by its own type; null when no item is left.
    Variable* get();
    Variable* getVariable(MetaType type);
    long long getInt();
    unsigned long getSize();
    bool getBool();
    double getDouble();
    long long getDecimal(int& scale);
    // A new array (delete[]) with the item's bytes; isUnicode tells a UTF-16 item.
    unsigned char* getBytes(unsigned long& length, bool& isUnicode);
    COREF getCOREF();
    WOREF getWOREF();
    UOREF getUOREF();
    std::string getAsciiString();
    std::wstring getWideString();
    std::u16string getUnicodeString();
    // A new list over a copy of the item's bytes, locale 0 and compact double off.
    VORNList* getList();
    // A new reader over a copy of the item's bytes; null for a null item.
    ListReader* getInnerList(VORNLocale innerLocale);

    // The same getters that also load the text of an object-reference item (types 25 and 26)
    // into ref; for any other item ref is left as it was.
    Variable* get(WOREF& ref, bool unused);
    Variable* getVariable(MetaType type, WOREF& ref);
    unsigned long getSize(WOREF& ref);
    long long getInt(WOREF& ref);
    bool getBool(WOREF& ref);
    double getDouble(WOREF& ref);
    long long getDecimal(int& scale, WOREF& ref);
    unsigned char* getBytes(unsigned long& length, bool& isUnicode, WOREF& ref);
    std::string getAsciiString(WOREF& ref);
    std::wstring getWideString(WOREF& ref);
    std::u16string getUnicodeString(WOREF& ref);
    VORNList* getList(WOREF& ref);
    Variable* get(UOREF& ref, bool unused);
    Variable* getVariable(MetaType type, UOREF& ref);
    unsigned long getSize(UOREF& ref);
    long long getInt(UOREF& ref);
    bool getBool(UOREF& ref);
    double getDouble(UOREF& ref);
    long long getDecimal(int& scale, UOREF& ref);
    unsigned char* getBytes(unsigned long& length, bool& isUnicode, UOREF& ref);
    std::string getAsciiString(UOREF& ref);
    std::wstring getWideString(UOREF& ref);
    std::u16string getUnicodeString(UOREF& ref);
    VORNList* getList(UOREF& ref);
    // Load the current item, without advancing, when it is an object reference.
    void loadWOREF(WOREF& ref);
    void loadUOREF(UOREF& ref);

protected:
    // A buffer of size bytes for the reader to own (zero-filled when zeroed); freeBuffer frees it.
    static unsigned char* allocateBuffer(unsigned long size, bool zeroed);
    static void freeBuffer(unsigned char* bytes);

    unsigned char* buffer;
    ListItem* item;
    VORNLocale locale;
    unsigned long bufferSize;
    bool ownsBuffer;

private:
    // Advances for a typed getter: 1035 when no item is left.
    void advanceToItem();
    template <class Ref>
    void loadReference(Ref& ref);
    // read(), then loadReference(ref); what read() gave is freed when the load fails.
    template <class Ref, class Read>
    auto readThenLoad(Ref& ref, Read read) -> decltype(read());
};

} // namespace karvo
