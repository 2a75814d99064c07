// Sequential text streams.  Records are regenerated into one growing
// kernel buffer and handed out in pieces of any size; a reader whose
// position does not match where the last read ended costs a replay from
// the first record.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/bitmap.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/seq_file.h>
#include <zuvex/uaccess.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <stdarg.h>

namespace {

// First size of a stream's buffer. It is allocated on first need and doubled each time a single
// record does not fit: 4096, 8192, 16384 and so on.
constexpr u32 SEQ_FIRST_BUFFER = 4096;

seq_stream* stream_of(file* f) { return static_cast<seq_stream*>(f->private_data); }

// A buffer filled to its last byte counts as overflowed, because a record that fits exactly can't
// be told from one that was cut. A 4096-byte buffer therefore holds at most 4095 usable bytes.
bool buffer_full(const seq_stream* m) { return m->pending == m->buffer_size; }

// Overflow has no flag of its own: the writers raise pending to the full mark, and the read and
// replay loops test for it after show returns.
void set_overflow(seq_stream* m) { m->pending = m->buffer_size; }

// The old text is freed, not copied, so the caller must produce the record again. Both callers
// call stop first, since a GFP_KERNEL allocation may sleep.
[[nodiscard]] bool buffer_grow(seq_stream* m)
{
	kfree(m->buffer);
	m->buffer_size *= 2;
	m->buffer = kmalloc_array<char>(m->buffer_size, GFP_KERNEL);
	if (!m->buffer) {
		// The next read starts again from a first-size buffer.
		m->buffer_size = SEQ_FIRST_BUFFER;
		return false;
	}
	return true;
}

// Regenerates records up to offset; -EAGAIN asks the caller to repeat
// with the grown buffer.
int seq_stream_replay(seq_stream* m, loff_t offset)
{
	loff_t pos = 0;
	m->version_copy = 0;
	m->pending = 0;
	m->copy_from = 0;
	// Offset 0 needs no records and no buffer, so a rewind costs nothing here.
	if (!offset) {
		m->record_index = 0;
		return 0;
	}
	if (!m->buffer) {
		m->buffer_size = SEQ_FIRST_BUFFER;
		m->buffer = kmalloc_array<char>(m->buffer_size, GFP_KERNEL);
		if (!m->buffer)
			return -ENOMEM;
	}
	int error = 0;
	loff_t counted = 0;
	void* p = m->iter_ops->start(m, &pos);
	while (p) {
		if (IS_ERR(p)) {
			error = static_cast<int>(PTR_ERR(p));
			break;
		}
		error = m->iter_ops->show(m, p);
		if (error < 0)
			break;
		// A positive result from show means skip this record: whatever it wrote is dropped and the
		// walk goes on.
		if (error) {
			error = 0;
			m->pending = 0;
		}
		if (buffer_full(m)) {
			m->iter_ops->stop(m, p);
			return buffer_grow(m) ? -EAGAIN : -ENOMEM;
		}
		// The offset falls inside this record. With records of 30 and 50 bytes and offset 45,
		// counted is 30, so copy_from becomes 15, pending 35, and record_index stays at 1, the
		// record still being delivered.
		if (counted + m->pending > offset) {
			m->copy_from = static_cast<u32>(offset - counted);
			m->pending -= m->copy_from;
			break;
		}
		counted += m->pending;
		m->pending = 0;
		// The offset is exactly where this record ends, so nothing is left over and the next read
		// must start at the following record.
		if (counted == offset) {
			pos++;
			break;
		}
		p = m->iter_ops->next(m, p, &pos);
	}
	// Also reached when the records run out before the offset. That is no error: pending is 0 and
	// record_index holds the position where the walk ended.
	m->iter_ops->stop(m, p);
	m->record_index = pos;
	return error;
}

int replay_until_done(seq_stream* m, loff_t offset)
{
	int err;
	// Each -EAGAIN comes with a buffer twice as large, so the loop ends once the largest record
	// fits or an allocation fails.
	do
		err = seq_stream_replay(m, offset);
	while (err == -EAGAIN);
	return err;
}

// A one-record sequence: position 0 gives the token, any later one ends the stream.
void* single_start(seq_stream*, loff_t* pos) { return *pos ? nullptr : seq_start_token; }
void* single_next(seq_stream*, void*, loff_t* pos)
{
	++*pos;
	return nullptr;
}
void single_stop(seq_stream*, void*) {}

// Escapes c as a backslash and three octal digits.
void put_octal(char* at, unsigned char c)
{
	// A space, 0x20, becomes \040.
	at[0] = '\\';
	at[1] = static_cast<char>('0' + ((c >> 6) & 7));
	at[2] = static_cast<char>('0' + ((c >> 3) & 7));
	at[3] = static_cast<char>('0' + (c & 7));
}

} // namespace

int seq_open(file* f, const seq_ops* ops)
{
	seq_stream* m = stream_of(f);
	// A stream already placed in private_data is reused, and only its seq_stream part is cleared.
	// seq_release passes that pointer to kfree, so it must be the start of a kmalloc allocation.
	if (!m) {
		m = kmalloc_obj<seq_stream>(GFP_KERNEL);
		if (!m)
			return -ENOMEM;
		f->private_data = m;
	}
	memset(m, 0, sizeof(*m));
	mutex_init(&m->lock);
	m->iter_ops = ops;
	f->f_version = 0;
	f->f_mode &= ~FMODE_PWRITE;
	return 0;
}

int single_open(file* f, int (*show)(seq_stream*, void*), void* data)
{
	// The operations table is allocated for each open because it carries this caller's show.
	// single_release frees it; seq_release alone does not.
	auto* ops = kmalloc_obj<seq_ops>(GFP_KERNEL);
	if (!ops)
		return -ENOMEM;
	*ops = { single_start, single_stop, single_next, show };
	int err = seq_open(f, ops);
	if (err)
		kfree(ops);
	else
		stream_of(f)->owner_data = data;
	return err;
}

void* __seq_open_private(file* f, const seq_ops* ops, int size)
{
	void* priv = kzalloc(static_cast<size_t>(size), GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	stream_of(f)->owner_data = priv;
	return priv;
}

int seq_open_private(file* f, const seq_ops* ops, int size)
{
	return __seq_open_private(f, ops, size) ? 0 : -ENOMEM;
}

int seq_release(inode*, file* f)
{
	seq_stream* m = stream_of(f);
	kfree(m->buffer);
	kfree(m);
	f->private_data = nullptr;
	return 0;
}

// Pairs with seq_open_private: owner_data must be a kmalloc pointer or null, and it goes before
// the stream that holds it.
int seq_release_private(inode* ino, file* f)
{
	seq_stream* m = stream_of(f);
	kfree(m->owner_data);
	m->owner_data = nullptr;
	return seq_release(ino, f);
}

int single_release(inode* ino, file* f)
{
	// The table's address is fetched first, because seq_release frees the stream it is stored in.
	const seq_ops* ops = stream_of(f)->iter_ops;
	int res = seq_release(ino, f);
	kfree(const_cast<seq_ops*>(ops));
	return res;
}

ssize_t seq_read(file* f, user_ptr<char> buf, size_t size, loff_t* ppos)
{
	seq_stream* m = stream_of(f);
	size_t copied = 0;
	int err = 0;
	loff_t pos;
	void* p;
	mutex_guard guard(&m->lock);

	if (*ppos != m->stream_pos) {
		m->stream_pos = *ppos;
		err = replay_until_done(m, *ppos);
		// After a failed replay the stream is put back to its start, so a later read at any other
		// position replays afresh.
		if (err) {
			m->stream_pos = 0;
			m->version_copy = 0;
			m->record_index = 0;
			m->pending = 0;
			return err;
		}
	}
	m->version_copy = f->f_version;
	if (!m->buffer) {
		m->buffer_size = SEQ_FIRST_BUFFER;
		m->buffer = kmalloc_array<char>(m->buffer_size, GFP_KERNEL);
		if (!m->buffer) {
			err = -ENOMEM;
			goto done;
		}
	}
	// What the last batch left undelivered goes first.
	if (m->pending) {
		size_t n = m->pending < size ? m->pending : size;
		if (copy_to_user(buf, m->buffer + m->copy_from, n)) {
			err = -EFAULT;
			goto done;
		}
		buf += n;
		m->copy_from += static_cast<u32>(n);
		m->pending -= static_cast<u32>(n);
		// The leftover belonged to record_index, so that record is finished only now.
		if (!m->pending)
			m->record_index++;
		size -= n;
		copied += n;
		if (!size)
			goto done;
	}
	// The first record; it may need a bigger buffer.
	pos = m->record_index;
	p = m->iter_ops->start(m, &pos);
	for (;;) {
		m->copy_from = 0;
		if (!p || IS_ERR(p)) {
			err = p ? static_cast<int>(PTR_ERR(p)) : 0;
			m->iter_ops->stop(m, p);
			m->pending = 0;
			goto done;
		}
		err = m->iter_ops->show(m, p);
		if (err < 0) {
			m->iter_ops->stop(m, p);
			m->pending = 0;
			goto done;
		}
		if (err)
			m->pending = 0;
		// An empty or skipped record also moves record_index on, so a restart after growing the
		// buffer does not visit it again.
		if (!m->pending) {
			p = m->iter_ops->next(m, p, &pos);
			m->record_index = pos;
			continue;
		}
		if (!buffer_full(m))
			break;
		m->iter_ops->stop(m, p);
		if (!buffer_grow(m)) {
			err = -ENOMEM;
			m->pending = 0;
			goto done;
		}
		m->pending = 0;
		m->version_copy = 0;
		// The walk was stopped, so it begins again at the record that did not fit.
		pos = m->record_index;
		p = m->iter_ops->start(m, &pos);
	}
	// Whole records while they fit the request.
	while (m->pending < size) {
		u32 start_len = m->pending;
		loff_t next_pos = pos;
		p = m->iter_ops->next(m, p, &next_pos);
		if (!p || IS_ERR(p)) {
			err = p ? static_cast<int>(PTR_ERR(p)) : 0;
			break;
		}
		err = m->iter_ops->show(m, p);
		// The record that overflowed or failed is cut off and the earlier ones are kept. For a
		// skipped record pos moves past it; otherwise pos stays at the last kept record, and the
		// next read retries the dropped one.
		if (buffer_full(m) || err) {
			m->pending = start_len;
			if (err > 0) {
				pos = next_pos;
				continue;
			}
			break;
		}
		pos = next_pos;
	}
	m->iter_ops->stop(m, p);
	{
		// The loop stops as soon as the request is covered, so any leftover is the tail of the
		// last record. For 40-byte records and a 100-byte request, 120 bytes are built, 20 stay
		// pending from copy_from 100, and record_index is 2.
		size_t n = m->pending < size ? m->pending : size;
		if (copy_to_user(buf, m->buffer, n)) {
			err = -EFAULT;
			goto done;
		}
		copied += n;
		m->pending -= static_cast<u32>(n);
		if (m->pending)
			m->copy_from = static_cast<u32>(n);
		else
			pos++;
		m->record_index = pos;
	}
done:
	// Delivered bytes take precedence over an error; err is returned only when nothing was copied.
	ssize_t ret = copied ? static_cast<ssize_t>(copied) : err;
	if (copied) {
		*ppos += static_cast<loff_t>(copied);
		m->stream_pos += static_cast<loff_t>(copied);
	}
	f->f_version = m->version_copy;
	return ret;
}

loff_t seq_lseek(file* f, loff_t offset, int whence)
{
	seq_stream* m = stream_of(f);
	mutex_lock(&m->lock);
	m->version_copy = f->f_version;
	loff_t ret;
	if (whence == SEEK_CUR)
		offset += f->f_pos;
	// SEEK_END is refused along with unknown modes, as the text has no length known in advance.
	if ((whence != SEEK_SET && whence != SEEK_CUR) || offset < 0) {
		ret = -EINVAL;
	} else if (offset != m->stream_pos) {
		int err = replay_until_done(m, offset);
		if (err) {
			f->f_pos = 0;
			m->stream_pos = 0;
			m->version_copy = 0;
			m->record_index = 0;
			m->pending = 0;
			ret = err;
		} else {
			m->stream_pos = f->f_pos = offset;
			ret = offset;
		}
	} else {
		// The buffered state already matches this offset, but f_pos may differ from stream_pos,
		// since seq_read advances the position it was handed.
		f->f_pos = offset;
		ret = offset;
	}
	f->f_version = m->version_copy;
	mutex_unlock(&m->lock);
	return ret;
}

int seq_printf(seq_stream* m, const char* fmt, ...)
{
	if (m->pending < m->buffer_size) {
		va_list args;
		va_start(args, fmt);
		int len = vsnprintf(m->buffer + m->pending, m->buffer_size - m->pending, fmt, args);
		va_end(args);
		// vsnprintf returns the length the full text would need, without its terminator, so a
		// length equal to the free space means it was cut.
		if (len >= 0 && static_cast<u32>(len) < m->buffer_size - m->pending) {
			m->pending += static_cast<u32>(len);
			return 0;
		}
	}
	set_overflow(m);
	return -1;
}

int seq_puts(seq_stream* m, const char* s)
{
	size_t len = strlen(s);
	if (m->pending < m->buffer_size && len < m->buffer_size - m->pending) {
		memcpy(m->buffer + m->pending, s, len);
		m->pending += static_cast<u32>(len);
		return 0;
	}
	set_overflow(m);
	return -1;
}

int seq_putc(seq_stream* m, char c)
{
	if (m->pending < m->buffer_size) {
		m->buffer[m->pending++] = c;
		return 0;
	}
	return -1;
}

int seq_escape(seq_stream* m, const char* s, const char* esc)
{
	char* end = m->buffer + m->buffer_size;
	char* at = m->buffer + m->pending;
	// If plain characters use up the room, at reaches end and pending becomes buffer_size, which
	// marks the overflow even though 0 is returned.
	for (; *s && at < end; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		if (!strchr(esc, c)) {
			*at++ = static_cast<char>(c);
			continue;
		}
		// An escape needs four bytes and is not split.
		if (at + 3 >= end) {
			set_overflow(m);
			return -1;
		}
		put_octal(at, c);
		at += 4;
	}
	m->pending = static_cast<u32>(at - m->buffer);
	return 0;
}

// Escapes in place or towards lower addresses, returning the end of the output without a
// terminator, or null when an escape would overwrite source bytes not yet read.
char* mangle_path(char* dest, char* src, const char* esc)
{
	while (dest <= src) {
		unsigned char c = static_cast<unsigned char>(*src++);
		if (!c)
			return dest;
		if (!strchr(esc, c)) {
			*dest++ = static_cast<char>(c);
		} else if (dest + 4 > src) {
			break;
		} else {
			put_octal(dest, c);
			dest += 4;
		}
	}
	return nullptr;
}

namespace {

// Renders a path into the whole free space (the text lands at its end)
// and moves it, escaped, forward to the write position.
template <typename Render>
int seq_put_rendered(seq_stream* m, const char* esc, Render render)
{
	if (m->pending < m->buffer_size) {
		char* buf = m->buffer + m->pending;
		char* s = render(buf, static_cast<int>(m->buffer_size - m->pending));
		// A failed rendering is treated like lack of space, so the record is repeated with a
		// larger buffer.
		if (!IS_ERR(s)) {
			char* end = mangle_path(buf, s, esc);
			if (end) {
				int res = static_cast<int>(end - buf);
				m->pending += static_cast<u32>(res);
				return res;
			}
		}
	}
	set_overflow(m);
	return -1;
}

} // namespace

int seq_path(seq_stream* m, const path* p, const char* esc)
{
	return seq_put_rendered(m, esc, [p](char* buf, int len) { return d_path(p, buf, len); });
}

int seq_put_dentry_path(seq_stream* m, dentry* d, const char* esc)
{
	return seq_put_rendered(m, esc, [d](char* buf, int len) { return dentry_path_from_root(d, buf, len); });
}

static int seq_bitmap_with(seq_stream* m, const unsigned long* bits, unsigned nr,
	int (*fmt)(char*, unsigned, const unsigned long*, int))
{
	if (m->pending < m->buffer_size) {
		int len = fmt(m->buffer + m->pending, m->buffer_size - m->pending, bits, static_cast<int>(nr));
		// The formatters return what they wrote, not what they needed, so a cut text reports free
		// space minus one. With 10 bytes free, a length of 9 is rejected as possibly cut and 8 is
		// accepted.
		if (static_cast<u32>(len) + 1 < m->buffer_size - m->pending) {
			m->pending += static_cast<u32>(len);
			return 0;
		}
	}
	set_overflow(m);
	return -1;
}

int seq_bitmap(seq_stream* m, const unsigned long* bits, unsigned nr)
{
	return seq_bitmap_with(m, bits, nr, bitmap_scnprintf);
}

int seq_bitmap_list(seq_stream* m, const unsigned long* bits, unsigned nr)
{
	return seq_bitmap_with(m, bits, nr, bitmap_scnlistprintf);
}

list_head* seq_list_start(list_head* head, loff_t pos)
{
	// Position 0 is the first element. An empty list or a position past the end gives null.
	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

list_head* seq_list_start_head(list_head* head, loff_t pos)
{
	// Position 0 is the list head itself, which show can use for a title line; elements then start
	// at position 1, and seq_list_next leads from the head to the first.
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

list_head* seq_list_next(void* v, list_head* head, loff_t* ppos)
{
	list_head* lh = static_cast<list_head*>(v)->next;
	// The position advances even at the end of the list, so a later start from it finds nothing
	// rather than the last element again.
	++*ppos;
	return lh == head ? nullptr : lh;
}
