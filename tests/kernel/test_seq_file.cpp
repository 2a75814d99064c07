// Sequential text streams: the same text whatever the read sizes, records
// larger than the buffer, skipped records, seeks and replays, the output
// routines' overflow rules, list iteration and single-record streams.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>

namespace {

// Records 0..count-1; record big_at prints big_len bytes, skip_at is hidden.
struct rec_source {
	int count;
	// Records are numbered from 0, so -1 here or in skip_at matches no record and turns the
	// feature off.
	int big_at;
	unsigned big_len;
	int skip_at;
	// Counts rec_start calls, so a test can tell a replay of the iterator from text served out of
	// the buffer.
	int starts;
};
rec_source src;

// The iterator value is the position plus 2, so record 0 is the pointer 2 and never null, which
// means the end.
void* rec_start(seq_stream*, loff_t* pos)
{
	src.starts++;
	return *pos < src.count ? reinterpret_cast<void*>(static_cast<uintptr>(*pos + 2)) : nullptr;
}
void* rec_next(seq_stream*, void*, loff_t* pos)
{
	// The position moves even past the last record; a later rec_start from there sees *pos ==
	// count and ends the stream.
	++*pos;
	return *pos < src.count ? reinterpret_cast<void*>(static_cast<uintptr>(*pos + 2)) : nullptr;
}
void rec_stop(seq_stream*, void*) {}
int rec_show(seq_stream* m, void* v)
{
	int i = static_cast<int>(reinterpret_cast<uintptr>(v)) - 2;
	if (i == src.big_at) {
		// Running out of room still returns 0: the full buffer itself tells the stream that the
		// record did not fit.
		for (unsigned k = 0; k < src.big_len; k++)
			if (seq_putc(m, static_cast<char>('A' + k % 26)))
				return 0;
		return 0;
	}
	// A skipped record prints its text too; the 1 returned below is what makes the stream drop it.
	seq_printf(m, "record %d of %d\n", i, src.count);
	return i == src.skip_at ? 1 : 0;
}
const seq_ops rec_ops = { rec_start, rec_stop, rec_next, rec_show };

// The text the stream must produce.
size_t expected_text(char* out)
{
	// Must stay in step with rec_show, including its order: big_at is tested there before skip_at
	// can matter. No terminator follows a big record, so callers compare by length.
	size_t n = 0;
	for (int i = 0; i < src.count; i++) {
		if (i == src.skip_at)
			continue;
		if (i == src.big_at) {
			for (unsigned k = 0; k < src.big_len; k++)
				out[n++] = static_cast<char>('A' + k % 26);
			continue;
		}
		n += static_cast<size_t>(snprintf(out + n, 64, "record %d of %d\n", i, src.count));
	}
	return n;
}

// Each must hold a whole text. The longest is the 50-record source: 10000 bytes, 8 lines of 15 and
// 40 of 16, 10760 in all.
char expect_buf[40000], got_buf[40000];

struct open_stream {
	file f{};
	// Set src before reading; the stream has no copy of it. The destructor releases the stream, so
	// each object starts with a fresh buffer and position 0.
	explicit open_stream(ktest_ctx* t) { KT_EXPECT_EQ(t, seq_open(&f, &rec_ops), 0); }
	~open_stream() { seq_release(nullptr, &f); }
	seq_stream* s() { return static_cast<seq_stream*>(f.private_data); }
	size_t read_all(size_t chunk)
	{
		size_t n = 0;
		for (;;) {
			ssize_t r = seq_read(&f, ktest_kbuf(got_buf + n), chunk, &f.f_pos);
			// An error ends the loop just as the end of the text does; callers notice it as a
			// total that is too short.
			if (r <= 0)
				return n;
			n += static_cast<size_t>(r);
		}
	}
};

void test_same_text_for_any_read_size(ktest_ctx* t)
{
	// 4095 is the longest record a 4096-byte buffer takes, because a completely full buffer counts
	// as overflow.
	struct { int count, big_at; unsigned big_len; int skip_at; } sources[] = {
		{ 300, -1, 0, -1 }, { 50, 7, 10000, 3 }, { 3, 1, 4095, -1 }, { 5, 0, 9000, 4 },
	};
	// The small sizes split records across reads, 4096 equals the first buffer size, and 40000
	// asks for more than any of the texts.
	const size_t chunks[] = { 1, 3, 7, 100, 4096, 5000, 40000 };
	for (auto& sc : sources) {
		src = { sc.count, sc.big_at, sc.big_len, sc.skip_at, 0 };
		size_t want = expected_text(expect_buf);
		for (size_t chunk : chunks) {
			open_stream o(t);
			size_t got = o.read_all(chunk);
			KT_EXPECT_EQ(t, got, want);
			KT_EXPECT(t, !memcmp(got_buf, expect_buf, want));
			KT_EXPECT_EQ(t, o.f.f_pos, static_cast<loff_t>(want));
		}
	}
}

void test_big_record_grows_buffer(ktest_ctx* t)
{
	src = { 1, 0, 10000, -1, 0 };
	open_stream o(t);
	KT_EXPECT_EQ(t, o.read_all(100), 10000u);
	KT_EXPECT_EQ(t, o.s()->buffer_size, 16384u);
	// Delivered over many reads without regenerating it.
	KT_EXPECT_EQ(t, src.starts, 4);     // 4096, 8192, 16384, then the end
}

void test_only_record_skipped_reads_nothing(ktest_ctx* t)
{
	src = { 1, -1, 0, 0, 0 };
	open_stream o(t);
	// A dropped record leaves an empty buffer; the read has to go on to the end and return 0.
	KT_EXPECT_EQ(t, seq_read(&o.f, ktest_kbuf(got_buf), 100, &o.f.f_pos), 0);
}

void test_seek_and_positional_reads(ktest_ctx* t)
{
	// Records 0 to 4 take 75 bytes, so the big one covers offsets 75 to 6074 and most seeks below
	// land inside it.
	src = { 20, 5, 6000, -1, 0 };
	size_t want = expected_text(expect_buf);
	open_stream o(t);
	// The rows depend on their order, since each good seek is followed by a 50-byte read: 100 + 50
	// + 10 gives 160, and 3050 - 5000 is negative.
	struct { loff_t off; int whence; loff_t result; } seeks[] = {
		{ 0, SEEK_SET, 0 }, { 100, SEEK_SET, 100 }, { 10, SEEK_CUR, 160 }, { 3000, SEEK_SET, 3000 },
		{ 0, SEEK_END, -EINVAL }, { -5000, SEEK_CUR, -EINVAL },
	};
	for (auto& s : seeks) {
		loff_t before = o.f.f_pos;
		KT_EXPECT_EQ(t, seq_lseek(&o.f, s.off, s.whence), s.result);
		if (s.result < 0) {
			KT_EXPECT_EQ(t, o.f.f_pos, before);
			continue;
		}
		KT_EXPECT_EQ(t, seq_read(&o.f, ktest_kbuf(got_buf), 50, &o.f.f_pos), 50);
		KT_EXPECT(t, !memcmp(got_buf, expect_buf + s.result, 50));
	}
	// A positional read elsewhere, then a plain read from the file's position.
	loff_t at = o.f.f_pos;
	// The file's own position stays at 3050 while this read moves the stream to 5000, so the next
	// plain read must reposition it.
	loff_t p = 5000;
	KT_EXPECT_EQ(t, seq_read(&o.f, ktest_kbuf(got_buf), 30, &p), 30);
	KT_EXPECT(t, !memcmp(got_buf, expect_buf + 5000, 30));
	KT_EXPECT_EQ(t, seq_read(&o.f, ktest_kbuf(got_buf), 30, &o.f.f_pos), 30);
	KT_EXPECT(t, !memcmp(got_buf, expect_buf + at, 30));
	// Past the end: nothing to read.
	KT_EXPECT_EQ(t, seq_lseek(&o.f, static_cast<loff_t>(want) + 10, SEEK_SET), static_cast<loff_t>(want) + 10);
	KT_EXPECT_EQ(t, seq_read(&o.f, ktest_kbuf(got_buf), 30, &o.f.f_pos), 0);
	// Seeking to 0 resets without running the iterator.
	int starts = src.starts;
	KT_EXPECT_EQ(t, seq_lseek(&o.f, 0, SEEK_SET), 0);
	KT_EXPECT_EQ(t, src.starts, starts);
}

void test_output_overflow_rules(ktest_ctx* t)
{
	char buf[16];
	// Built by hand over a 16-byte array, without seq_open; setting pending to 0 empties it
	// between cases.
	seq_stream m{};
	m.buffer = buf;
	m.buffer_size = sizeof(buf);
	KT_EXPECT_EQ(t, seq_puts(&m, "0123456789"), 0);
	// Six bytes are free and six are offered. Filling the buffer exactly is refused, since pending
	// == buffer_size is the mark of overflow.
	KT_EXPECT_EQ(t, seq_puts(&m, "abcdef"), -1);        // exactly the free length
	KT_EXPECT_EQ(t, m.pending, m.buffer_size);
	KT_EXPECT_EQ(t, seq_putc(&m, 'x'), -1);
	KT_EXPECT_EQ(t, m.pending, m.buffer_size);
	m.pending = 0;
	// Each listed character becomes a backslash and three octal digits: 1 + 4 + 1 + 4 = 10 bytes.
	KT_EXPECT_EQ(t, seq_escape(&m, "a b\\", " \t\n\\"), 0);
	KT_EXPECT_EQ(t, m.pending, 10u);
	KT_EXPECT(t, !memcmp(buf, "a\\040b\\134", 10));
	// From 10 the first escape reaches 14, leaving 2 bytes for an escape of 4.
	KT_EXPECT_EQ(t, seq_escape(&m, "  ", " "), -1);     // the second escape does not fit
	KT_EXPECT_EQ(t, m.pending, m.buffer_size);
	m.pending = 0;
	KT_EXPECT_EQ(t, seq_printf(&m, "%d-%s", 42, "abcdefghi"), 0);
	KT_EXPECT_EQ(t, m.pending, 12u);
	// 12 + 4 would fill all 16 bytes, so the exact-fit rule holds for formatted output too.
	KT_EXPECT_EQ(t, seq_printf(&m, "%s", "wxyz"), -1);
	// Bits 0 to 3 and bit 8 are set, which prints as one range and one single number.
	unsigned long bits = 0x10f;
	m.pending = 0;
	KT_EXPECT_EQ(t, seq_bitmap_list(&m, &bits, 32), 0);
	KT_EXPECT(t, !memcmp(buf, "0-3,8", 5));
}

void test_list_iteration(ktest_ctx* t)
{
	list_head head, a, b;
	INIT_LIST_HEAD(&head);
	list_add_tail(&a, &head);
	list_add_tail(&b, &head);
	// With the head variant position 0 is the head itself and elements start at 1; the plain
	// variant counts elements from 0.
	KT_EXPECT(t, seq_list_start_head(&head, 0) == &head);
	KT_EXPECT(t, seq_list_start_head(&head, 1) == &a);
	KT_EXPECT(t, seq_list_start(&head, 1) == &b);
	KT_EXPECT(t, seq_list_start(&head, 2) == nullptr);
	loff_t pos = 1;
	// Stepping off the last element gives null, not the head, and still advances the position.
	KT_EXPECT(t, seq_list_next(&b, &head, &pos) == nullptr);
	KT_EXPECT_EQ(t, pos, 2);
}

int single_show(seq_stream* m, void* v)
{
	// Prints "?" if the iterator is not the start token, so a wrong value shows up in the compared
	// text.
	return seq_printf(m, "one %s\n", v == seq_start_token ? static_cast<const char*>(m->owner_data) : "?");
}

void test_single_open_one_record(ktest_ctx* t)
{
	file f{};
	char data[] = "record";
	KT_ASSERT_EQ(t, single_open(&f, single_show, data), 0);
	char buf[64];
	KT_EXPECT_EQ(t, seq_read(&f, ktest_kbuf(buf), sizeof(buf), &f.f_pos), 11);
	KT_EXPECT(t, !memcmp(buf, "one record\n", 11));
	KT_EXPECT_EQ(t, seq_read(&f, ktest_kbuf(buf), sizeof(buf), &f.f_pos), 0);
	KT_EXPECT_EQ(t, single_release(nullptr, &f), 0);
}

} // namespace

KTEST_SUITE(seq_file,
	KTEST_CASE(test_same_text_for_any_read_size),
	KTEST_CASE(test_big_record_grows_buffer),
	KTEST_CASE(test_only_record_skipped_reads_nothing),
	KTEST_CASE(test_seek_and_positional_reads),
	KTEST_CASE(test_output_overflow_rules),
	KTEST_CASE(test_list_iteration),
	KTEST_CASE(test_single_open_one_record));
