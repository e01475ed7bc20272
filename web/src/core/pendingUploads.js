// Chunked uploads not finished yet, kept in localStorage so that after a
// reload the files page can ask for the same file again and resume. Only
// the description is kept: the browser gives no way to keep a File handle.
const KEY = 'pending_uploads';

const same = (a, b) =>
  a.file_name === b.file_name &&
  a.target_path === b.target_path &&
  a.total_size === b.total_size &&
  a.chunk_size === b.chunk_size &&
  a.modified_at === b.modified_at;

export function pendingUploads() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function store(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(list));
  } catch {
    // Without storage a reload cannot resume; the upload itself still works.
  }
}

export function rememberPending(desc) {
  store([...pendingUploads().filter((p) => !same(p, desc)), desc]);
}

export function forgetPending(desc) {
  store(pendingUploads().filter((p) => !same(p, desc)));
}

// Whether file (picked again by the user) is the one desc describes.
// Its name may differ (kept beside an existing file under a new name).
export function matchesPending(desc, file) {
  return desc.total_size === file.size && desc.modified_at === (file.lastModified || 0);
}
