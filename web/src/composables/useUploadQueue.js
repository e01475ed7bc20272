// Files on their way into the user's file space: at most `parallel` at a
// time, the rest waiting in order, each with its progress and state for the
// page to list (status: queued, uploading, done, cancelled or error).
import { computed, reactive, ref } from 'vue';
import { uploadFile } from '../core/files.js';
import { errorText } from '../core/format.js';

export const isActive = (item) => item.status === 'queued' || item.status === 'uploading';

export function useUploadQueue({ parallel = Infinity } = {}) {
  const items = ref([]);
  const waiting = [];
  let running = 0;
  let seq = 0;

  const active = computed(() => items.value.filter(isActive).length);
  const hasFinished = computed(() => items.value.some((u) => !isActive(u)));

  // Queues file for folder, stored as name when given; onDone gets the
  // server's answer once it is stored.
  function add(file, { folder, name, onDone } = {}) {
    const item = reactive({ key: ++seq, name: file.name, folder, loaded: 0, total: file.size, status: 'queued', error: '', abort: null });
    items.value.push(item);
    waiting.push({ item, file, name, onDone });
    pump();
    return item;
  }

  function pump() {
    while (running < parallel && waiting.length) {
      const { item, file, name, onDone } = waiting.shift();
      if (item.status !== 'queued') continue;
      running++;
      item.status = 'uploading';
      const job = uploadFile({
        folder: item.folder,
        file,
        name,
        onProgress: (loaded, total) => {
          item.loaded = loaded;
          item.total = total || file.size;
        },
      });
      item.abort = job.abort;
      job.promise
        .then((answer) => {
          item.status = 'done';
          item.loaded = item.total;
          if (onDone) onDone(answer);
        })
        .catch((err) => {
          item.status = err.status === -1 ? 'cancelled' : 'error';
          item.error = errorText(err);
        })
        .finally(() => {
          running--;
          pump();
        });
    }
  }

  function cancel(item) {
    if (item.status === 'queued') {
      item.status = 'cancelled';
      item.error = '已取消';
    } else if (item.status === 'uploading' && item.abort) {
      item.abort();
    }
  }

  // Cancels the item if it still runs and takes it off the list.
  function dismiss(item) {
    cancel(item);
    items.value = items.value.filter((u) => u !== item);
  }

  function clearFinished() {
    items.value = items.value.filter(isActive);
  }

  function cancelAll() {
    for (const item of items.value) cancel(item);
  }

  return { items, active, hasFinished, add, cancel, dismiss, clearFinished, cancelAll };
}

// The files a file input holds, emptying it so the same file can be
// picked again.
export function takePicked(e) {
  const files = Array.from(e.target.files || []);
  e.target.value = '';
  return files;
}

// Whether a drag carries files (not text or a link).
export function carriesFiles(e) {
  return Array.from(e.dataTransfer?.types || []).includes('Files');
}
