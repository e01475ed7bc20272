// Files on their way into the user's file space: at most `parallel` at a
// time, the rest waiting in order, each with its progress, speed and state
// for the page to list (status: queued, uploading, done, cancelled or
// error). Files above CHUNKED_FROM go in chunks, several in flight, and an
// interrupted one resumes: the server finds the session by the same
// description and names the chunks it holds.
import { computed, reactive, ref } from 'vue';
import { cancelChunkUpload, completeChunkUpload, initChunkUpload, uploadChunk, uploadFile } from '../core/files.js';
import { errorText } from '../core/format.js';
import { forgetPending, rememberPending } from '../core/pendingUploads.js';

export const isActive = (item) => item.status === 'queued' || item.status === 'uploading';

export const CHUNKED_FROM = 8 * 1024 * 1024;
const MIB = 1024 * 1024;
const CHUNKS_IN_FLIGHT = 3;
const MAX_CHUNKS = 10000;
const CHUNK_ATTEMPTS = 4;

// The same file always gets the same chunk size, so a later init finds its
// session: 4 MiB, larger only where the chunk count would pass its bound.
export function chunkSizeFor(size) {
  return Math.max(4, Math.ceil(size / MAX_CHUNKS / MIB)) * MIB;
}

// Bytes per second over the last few seconds, and the time left.
function meter(item) {
  const samples = [];
  return (loaded) => {
    const now = performance.now();
    samples.push([now, loaded]);
    while (samples.length > 2 && now - samples[0][0] > 4000) samples.shift();
    const [t0, b0] = samples[0];
    const secs = (now - t0) / 1000;
    if (secs > 0.3) {
      item.speed = Math.max(0, (loaded - b0) / secs);
      item.eta = item.speed > 0 ? (item.total - loaded) / item.speed : Infinity;
    }
  };
}

// Sends file in chunks into folder as name; the chunks the server already
// holds are skipped. Returns { promise, abort }.
function chunkedJob({ file, folder, name, item, onProgress }) {
  const chunkSize = chunkSizeFor(file.size);
  const total = Math.ceil(file.size / chunkSize);
  const desc = {
    file_name: name,
    target_path: folder,
    total_chunks: total,
    total_size: file.size,
    chunk_size: chunkSize,
    modified_at: file.lastModified || 0,
  };
  const running = new Set();
  let aborted = false;

  const run = async () => {
    const session = await initChunkUpload(desc);
    const uploadId = session.upload_id;
    item.uploadId = uploadId;
    rememberPending({ ...desc, upload_id: uploadId });
    const held = new Set(session.uploaded_chunks || []);
    const sizeOf = (i) => (i === total - 1 ? file.size - i * chunkSize : chunkSize);
    let done = 0;
    for (const i of held) done += sizeOf(i);
    item.resumed = done > 0;
    const inFlight = new Map();
    const report = () => onProgress(done + [...inFlight.values()].reduce((a, b) => a + b, 0), file.size);
    report();
    const todo = [];
    for (let i = 0; i < total; i++) if (!held.has(i)) todo.push(i);

    // A chunk cut off by the network is sent again a few times before the
    // upload stops (it can still be resumed later).
    const sendChunk = async (i, blob) => {
      for (let attempt = 1; ; attempt++) {
        const job = uploadChunk({
          uploadId,
          index: i,
          blob,
          onProgress: (loaded) => {
            inFlight.set(i, loaded);
            report();
          },
        });
        running.add(job);
        try {
          return await job.promise;
        } catch (err) {
          if (err.status !== 0 || aborted || attempt >= CHUNK_ATTEMPTS) throw err;
          await new Promise((r) => setTimeout(r, 1000 * attempt));
        } finally {
          running.delete(job);
          inFlight.delete(i);
        }
      }
    };

    const worker = async () => {
      while (todo.length && !aborted) {
        const i = todo.shift();
        const blob = file.slice(i * chunkSize, i * chunkSize + sizeOf(i));
        await sendChunk(i, blob);
        done += sizeOf(i);
        report();
      }
    };
    await Promise.all(Array.from({ length: Math.min(CHUNKS_IN_FLIGHT, todo.length) }, worker));
    const answer = await completeChunkUpload(uploadId);
    forgetPending(desc);
    return answer;
  };

  return {
    promise: run(),
    abort: () => {
      aborted = true;
      for (const job of running) job.abort();
      // A cancelled upload gives up its session; a failed one keeps it to resume.
      forgetPending(desc);
      if (item.uploadId) cancelChunkUpload(item.uploadId).catch(() => {});
    },
  };
}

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
    const item = reactive({
      key: ++seq,
      name: name ?? file.name,
      folder,
      loaded: 0,
      total: file.size,
      speed: 0,
      eta: Infinity,
      resumed: false,
      chunked: file.size > CHUNKED_FROM,
      status: 'queued',
      error: '',
      abort: null,
    });
    const entry = { item, file, name: name ?? file.name, onDone };
    item.retry = () => {
      if (item.status !== 'error') return;
      Object.assign(item, { status: 'queued', error: '', speed: 0, eta: Infinity });
      waiting.push(entry);
      pump();
    };
    items.value.push(item);
    waiting.push(entry);
    pump();
    return item;
  }

  function pump() {
    while (running < parallel && waiting.length) {
      const { item, file, name, onDone } = waiting.shift();
      if (item.status !== 'queued') continue;
      running++;
      item.status = 'uploading';
      const measure = meter(item);
      const onProgress = (loaded, total) => {
        item.loaded = loaded;
        item.total = total || file.size;
        measure(loaded);
      };
      const job = item.chunked
        ? chunkedJob({ file, folder: item.folder, name, item, onProgress })
        : uploadFile({ folder: item.folder, file, name, onProgress });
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
