// TIPC print buffers: text written as a ring into a fixed area whose last
// byte marks whether it ever wrapped, optionally echoed to the kernel log;
// the TIPC log is one, sized and dumped by configuration commands.
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

tipc_print_buf tipc_log = { nullptr, 0, nullptr, 1 };
tipc_print_buf tipc_cons = { nullptr, 0, nullptr, 1 };

namespace {

char print_string[TIPC_PB_MAX_STR];
spinlock_t print_lock;
constexpr char too_long[] = "*** PRINT BUFFER STRING TOO LONG ***";
constexpr char move_error[] = "*** PRINT BUFFER MOVE ERROR ***";
constexpr char overflow[] = "\n\n*** PRINT BUFFER OVERFLOW ***\n\n";

void printbuf_init_locked(tipc_print_buf* pb, char* raw, u32 size)
{
	pb->buf = raw;
	pb->crs = raw;
	pb->size = size;
	pb->echo = 0;
	if (size < TIPC_PB_MIN_SIZE) {
		pb->buf = nullptr;
	} else if (raw) {
		pb->buf[0] = 0;
		pb->buf[size - 1] = static_cast<char>(0xff);
	}
}

void printbuf_reset_locked(tipc_print_buf* pb)
{
	if (pb->buf) {
		pb->crs = pb->buf;
		pb->buf[0] = 0;
		pb->buf[pb->size - 1] = static_cast<char>(0xff);
	}
}

void printbuf_move_locked(tipc_print_buf* dst, tipc_print_buf* src)
{
	if (!dst->buf)
		return;
	if (!src->buf) {
		printbuf_reset_locked(dst);
		return;
	}
	if (dst->size < src->size) {
		strcpy(dst->buf, move_error);
		dst->crs = dst->buf + strlen(move_error);
		dst->buf[dst->size - 1] = static_cast<char>(0xff);
		return;
	}
	// The older text after the cursor of a wrapped source comes first.
	if (src->buf[src->size - 1] == 0) {
		int len = static_cast<int>(src->buf + src->size - src->crs - 2);
		if (len > 0) {
			memcpy(dst->crs, src->crs + 1, len);
			dst->crs += len;
		}
	}
	u32 len = src->crs - src->buf;
	memcpy(dst->crs, src->buf, len);
	dst->crs += len;
	*dst->crs = 0;
	printbuf_reset_locked(src);
}

} // namespace

void tipc_printbuf_init(tipc_print_buf* pb, char* raw, u32 size)
{
	bh_guard bh;
	spin_guard g(&print_lock);
	printbuf_init_locked(pb, raw, size);
}

void tipc_printbuf_reset(tipc_print_buf* pb)
{
	bh_guard bh;
	spin_guard g(&print_lock);
	printbuf_reset_locked(pb);
}

bool tipc_printbuf_empty(const tipc_print_buf* pb) { return !pb->buf || pb->crs == pb->buf; }

void tipc_printf(tipc_print_buf* pb, const char* fmt, ...)
{
	bh_guard bh;
	spin_guard g(&print_lock);
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(print_string, sizeof(print_string), fmt, args);
	va_end(args);
	u32 chars = static_cast<u32>(n);
	if (n < 0 || chars >= TIPC_PB_MAX_STR) {
		strcpy(print_string, too_long);
		chars = strlen(too_long);
	}
	if (pb->buf) {
		u32 space_left = pb->buf + pb->size - pb->crs - 1;
		if (chars <= space_left) {
			strcpy(pb->crs, print_string);
			pb->crs += chars;
		} else if (chars >= pb->size - 1) {
			strcpy(pb->buf, print_string + chars + 1 - pb->size);
			pb->crs = pb->buf + pb->size - 1;
		} else {
			// The terminator after the first part lands on the last byte:
			// the buffer is marked as wrapped.
			strcpy(pb->buf, print_string + space_left);
			memcpy(pb->crs, print_string, space_left);
			pb->crs[space_left] = 0;
			pb->crs = pb->buf + chars - space_left;
		}
	}
	if (pb->echo)
		printk("%s", print_string);
}

void tipc_printbuf_move(tipc_print_buf* dst, tipc_print_buf* src)
{
	bh_guard bh;
	spin_guard g(&print_lock);
	printbuf_move_locked(dst, src);
}

int tipc_printbuf_validate(tipc_print_buf* pb)
{
	if (!pb->buf)
		return 0;
	if (pb->buf[pb->size - 1] == 0) {
		char* cp_buf = static_cast<char*>(kmalloc(pb->size, GFP_ATOMIC));
		if (cp_buf) {
			tipc_print_buf cb;
			tipc_printbuf_init(&cb, cp_buf, pb->size);
			tipc_printbuf_move(&cb, pb);
			tipc_printbuf_move(pb, &cb);
			kfree(cp_buf);
			memcpy(pb->buf, overflow, strlen(overflow));
		} else {
			tipc_printbuf_reset(pb);
			tipc_printf(pb, "%s", overflow);
		}
	}
	return static_cast<int>(pb->crs - pb->buf + 1);
}

int tipc_log_resize(int log_size)
{
	bh_guard bh;
	spin_guard g(&print_lock);
	kfree(tipc_log.buf);
	tipc_log.buf = nullptr;
	tipc_log.crs = nullptr;
	tipc_log.size = 0;
	if (!log_size)
		return 0;
	u32 size = log_size < static_cast<int>(TIPC_PB_MIN_SIZE) ? TIPC_PB_MIN_SIZE : log_size;
	char* raw = static_cast<char*>(kmalloc(size, GFP_ATOMIC));
	int echo = tipc_log.echo;
	printbuf_init_locked(&tipc_log, raw, size);
	tipc_log.echo = echo;
	return raw ? 0 : 1;
}

skbuff* tipc_log_resize_cmd(const void* req_tlv_area, int req_tlv_space)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_UNSIGNED, sizeof(u32)))
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	u32 value;
	memcpy(&value, static_cast<const char*>(req_tlv_area) + sizeof(tipc_tlv_desc), sizeof(value));
	value = ntohl(value);
	if (value > TIPC_LOG_MAX_SIZE)
		return tipc_cfg_reply_error_string(TIPC_CFG_INVALID_VALUE " (log size must be 0-32768)");
	if (tipc_log_resize(value))
		return tipc_cfg_reply_error_string("unable to create specified log (log size is now 0)");
	return tipc_cfg_reply_none();
}

skbuff* tipc_log_dump()
{
	if (!tipc_log.buf)
		return tipc_cfg_reply_ultra_string("log not activated\n");
	if (tipc_printbuf_empty(&tipc_log))
		return tipc_cfg_reply_ultra_string("log is empty\n");
	u32 size = tipc_log.size < TIPC_TLV_ULTRA_STRING_MAX ? tipc_log.size : TIPC_TLV_ULTRA_STRING_MAX;
	skbuff* reply = tipc_cfg_reply_alloc(tlv_space(size));
	if (!reply)
		return nullptr;
	auto* rep_tlv = reinterpret_cast<tipc_tlv_desc*>(skb_tail_pointer(reply));
	char* text = reinterpret_cast<char*>(rep_tlv + 1);
	tipc_print_buf pb;
	tipc_printbuf_init(&pb, text, size);
	int str_len;
	{
		bh_guard bh;
		spin_guard g(&print_lock);
		printbuf_move_locked(&pb, &tipc_log);
	}
	str_len = tipc_printbuf_validate(&pb);
	rep_tlv->tlv_type = htons(TIPC_TLV_ULTRA_STRING);
	rep_tlv->tlv_len = htons(static_cast<u16>(tlv_length(str_len)));
	skb_put(reply, tlv_space(str_len));
	return reply;
}
