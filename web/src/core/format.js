// Display helpers shared by the pages: dates in the zh-CN form, byte sizes.
import { rememberDetail } from './errors.js';

const dateTime = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
});

const clock = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });

// "14:03:22" of a Date.
export function formatTime(d) {
  return d instanceof Date && !Number.isNaN(d.getTime()) ? clock.format(d) : '';
}

export function formatDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return dateTime.format(d);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes) {
  let n = Number(bytes) || 0;
  let i = 0;
  while (n >= 1024 && i < UNITS.length - 1) {
    n /= 1024;
    i++;
  }
  const digits = i === 0 || n >= 100 ? 0 : 1;
  return `${n.toFixed(digits)} ${UNITS[i]}`;
}

// Number of characters as people count them (code points, not UTF-16 units).
export function charCount(text) {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// Message to show for a failed request (already in Chinese, errors.js);
// the server's own text is kept for the error line's details.
export function errorText(err) {
  if (err && typeof err.message === 'string' && err.message) {
    rememberDetail(err.message, err.detail);
    return err.message;
  }
  return '操作失败，请重试';
}

// "3 分 20 秒" of a number of seconds; empty when unknown.
export function formatDuration(secs) {
  if (!Number.isFinite(secs) || secs < 0) return '';
  const s = Math.ceil(secs);
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}
