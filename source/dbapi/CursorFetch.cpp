// The fetch machinery: the open result registered by statement id, the step from one reply
// buffer to the next (a reply read ahead for the cursor, or its fetch in flight), the indexing
// of the next row, and the compact record of every row indexed so that it can be handed out
// again.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "BufferReader.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "DBList.h"
#include "InStream.h"
#include "ListItem.h"
#include "ResultSetRow.h"
#include "Variable.h"

namespace karvo {

namespace {

bool isError(int code) { return code != REPLY_OK && code != REPLY_NO_MORE_DATA; }

} // namespace

// ---- the open result and its statement id ----

void Cursor::openedResult() {
    m_resultStatementId = m_statementId;
    m_fetchStatementId = m_statementId;
    m_fetchFailure.reset();
    m_rowNumber = m_lastRowNumber = m_scrollPosition = 0;
    m_scrolled = false;
    m_connection->resultCursors[m_statementId] = this;
}

void Cursor::closedResult() {
    if (m_connection == nullptr) return;
    // Only what is this cursor's goes: another cursor may read under the same id by now.
    for (int id : {m_resultStatementId, m_fetchStatementId, m_statementId}) {
        if (id == 0) continue;
        auto owner = m_connection->resultCursors.find(id);
        if (owner != m_connection->resultCursors.end() && owner->second != this) continue;
        if (owner != m_connection->resultCursors.end()) m_connection->resultCursors.erase(owner);
        m_connection->discardParkedReply(id);
    }
    m_resultStatementId = m_fetchStatementId = 0;
    m_fetchFailure.reset();
}

bool Cursor::statementInUseElsewhere(int statementId) const {
    auto owner = m_connection->resultCursors.find(statementId);
    if (owner == m_connection->resultCursors.end() || owner->second == this) return false;
    // A result whose last buffer has arrived and been taken fetches nothing more.
    return owner->second->moreBuffers();
}

bool Cursor::moreBuffers() const {
    if (m_fetchFailure || m_prefetch != PREFETCH_END_OF_DATA) return true;
    return m_connection->parkedReplies.count(m_fetchStatementId) != 0;
}

void Cursor::freshReader() {
    if (std::find(m_replyBuffers.begin(), m_replyBuffers.end(), m_in->getReader()) != m_replyBuffers.end())
        m_in->swapReader(nullptr);
}

void Cursor::cleanUpFetches() { drainFetch(); }

bool Cursor::procedureRows() const {
    return !m_fromResultSetObject && (m_mode == 2 || m_statementType == STATEMENT_PROC_DIRECT_QUERY ||
                                      m_statementType == STATEMENT_PROC_QUERY);
}

void Cursor::carryCutRow() {
    BufferReader* cut = m_currentBuffer;
    if (m_in->getReader() != cut) {
        BufferReader* previous = m_in->swapReader(cut);
        if (std::find(m_replyBuffers.begin(), m_replyBuffers.end(), previous) == m_replyBuffers.end())
            delete previous;
    }
    // The stream carries over what lies from here to the end of the body.
    cut->getListItem()->next = m_rsRow->cutStart;
}

BufferReader* Cursor::joinCutRow(BufferReader const& next) {
    BufferReader* cut = m_currentBuffer;
    const unsigned long size = cut->getListItem()->size;
    const long long from = m_rsRow->cutStart;
    if (from < 0 || static_cast<unsigned long long>(from) >= size)
        throw CoreException(ERROR_INTERNAL, L"ResultSetRow::indexRow offset out of range.");
    const unsigned long carried = size - static_cast<unsigned long>(from);
    const unsigned long body = next.getListItem()->size;
    BufferReader::checkDataLength(static_cast<long long>(carried) + static_cast<long long>(body));
    auto joined = std::make_unique<BufferReader>(cut->getLocale());
    std::memcpy(joined->getMessageBuffer(), next.getMessageBuffer(), MESSAGE_HEADER_SIZE);
    joined->growBody(carried + body);
    joined->transferBuffer(cut->getDataBuffer() + from, carried, 0);
    joined->transferBuffer(next.getDataBuffer(), body, carried);
    joined->getListItem()->reset(carried + body);
    return joined.release();
}

Variable* Cursor::convert_vector_to_array(std::vector<Variable*>& values) {
    Variable* array = nullptr;
    try {
        array = Variable::new_array(values.size());
    } catch (std::bad_alloc const&) {
        array = nullptr;
    }
    if (array == nullptr) {
        for (Variable* v : values) delete v;
        values.clear();
        throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    }
    for (size_t i = 0; i < values.size(); ++i) array->set_array_item(i, values[i]);
    values.clear();
    return array;
}

// ---- the step to the next buffer ----

void Cursor::fetchFailed(int code) {
    // A 404 mid-result is not sent again: a new run would hand out its rows from the start.
    std::wstring text = code != REPLY_STATEMENT_NOT_FOUND ? getErrorInfo(code)
                        : m_mode == 2 ? std::wstring(L"Unable to fetch more data")
                                      : std::wstring(L"Unable to fetch more data: query has been deleted.");
    m_fetchFailure = std::make_shared<SQLException>(code, text);
    throw SQLException(*m_fetchFailure);
}

void Cursor::switchBuffer() {
    if (m_fetchFailure) throw SQLException(*m_fetchFailure);
    if (m_rsRow == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // Procedure rows (those of a result-set output too) may be cut between buffers: the cut
    // row goes on in the next one.
    const bool carry = m_rsRow->rowCut && m_currentBuffer != nullptr;
    std::unique_ptr<BufferReader> next(m_connection->takeParkedReply(m_fetchStatementId));
    if (next) {
        const int code = next->getHeader().getError();
        m_lastError = code;
        if (isError(code)) fetchFailed(code);
        if (code == REPLY_OK) {
            // The buffer after it is asked for now, as the read of a rows reply does.
            requestFetch(m_connection->getNewSequenceNumber());
            m_connection->fetchOutstanding = true;
        }
        if (carry) next.reset(joinCutRow(*next));
    } else if (m_prefetch != PREFETCH_END_OF_DATA) {
        // The cursor's own count tells whether its request is in flight (the connection's flag
        // may have been set since by another cursor's read).
        if (m_prefetch != PREFETCH_REQUESTED) requestFetch(m_connection->getNewSequenceNumber());
        if (carry) carryCutRow();
        else freshReader();
        const int code = m_in->readMessageSql(m_fetchSequence, m_fetchStatementId, READ_FETCH, 0, nullptr, this);
        // Out of the stream at once: the error text is read into a reader of its own.
        next.reset(m_in->takeReader());
        m_lastError = code;
        if (isError(code)) fetchFailed(code);
        if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    }
    m_lastRowNumber = m_keptRows.empty() ? 0 : static_cast<long long>(m_keptRows.size()) - 1;
    if (!next) {
        m_currentBuffer = nullptr;
        return;
    }
    m_replyBuffers.push_back(next.get());
    m_currentBuffer = next.release();
    m_bufferIndex = static_cast<int>(m_replyBuffers.size()) - 1;
    m_rsRow->restart = true;
    m_rsRow->startOffset = m_currentBuffer->getOffset();
}

// ---- the next row ----

bool Cursor::fetchoneHelper() {
    if (m_rsRow == nullptr) return false;
    const bool keep = m_mode != 2;
    while (m_currentBuffer != nullptr) {
        BufferReader* buffer = m_currentBuffer;
        ListItem* item = buffer->getListItem();
        const long long length = static_cast<long long>(item->size);
        bool indexed = false;
        int start = 0;
        int end = 0;
        if (m_feature == 1) {
            if (item->hasNext()) {
                DBList::getListElement(item);
                auto* row = new ResultSetRow::DataRow(m_rsRow, true);
                row->setListItemFS(item);
                start = item->dataStart;
                end = item->dataLength > 0 ? item->dataStart + item->dataLength : item->dataStart;
                row->setOffsetsFS(start, end);
                // An item without data: a row whose every field is absent.
                if (start == end) row->offsets.assign(m_rsRow->readerCount(), -1);
                m_rsRow->currentRow = row;
                indexed = true;
            }
        } else if (m_rsRow->indexRow(buffer->getDataBuffer(), static_cast<unsigned long>(length), item)) {
            start = m_rsRow->offsets.front();
            end = m_rsRow->offsets.back();
            indexed = true;
        }
        if (indexed) {
            if (keep) m_keptRows.push_back(KeptRow{m_bufferIndex, start, end});
            ++m_rowNumber;
            // The last row of the last buffer ends the result at once; the step to a further
            // buffer waits for the next call, so that its failure never costs this row.
            const long long rowEnd = m_feature == 1 ? item->next : end;
            if (rowEnd >= length && !moreBuffers()) m_currentBuffer = nullptr;
            return true;
        }
        // A row cut at the end of the last buffer can never be completed.
        if (m_rsRow->rowCut && !moreBuffers())
            throw CoreException(ERROR_INTERNAL, L"ResultSetRow::indexRow offset out of range.");
        // This buffer has no more rows: a later call must not index it again from its start
        // (a step that fails leaves it current).
        m_rsRow->restart = true;
        m_rsRow->startOffset = static_cast<int>(length);
        if (!moreBuffers()) {
            m_currentBuffer = nullptr;
            return false;
        }
        switchBuffer();
    }
    return false;
}

// ---- kept rows ----

ResultSetRow::DataRow* Cursor::keptRow(long long n) {
    if (m_mode == 2 || m_rsRow == nullptr || n < 0 || static_cast<unsigned long long>(n) >= m_keptRows.size())
        return nullptr;
    KeptRow const& kept = m_keptRows.at(static_cast<size_t>(n));
    BufferReader* buffer = m_replyBuffers.at(static_cast<size_t>(kept.buffer));
    return m_rsRow->rowAt(buffer->getDataBuffer(), buffer->getListItem()->size, kept.start, kept.end);
}

Variable* Cursor::keptValues(long long n) {
    std::unique_ptr<ResultSetRow::DataRow, void (*)(ResultSetRow::DataRow*)> row(keptRow(n),
                                                                                 [](ResultSetRow::DataRow* r) {
                                                                                     if (r != nullptr)
                                                                                         r->decrement_reference_count();
                                                                                 });
    if (!row) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    return row->getValues();
}

} // namespace karvo
