// How the client shows a file, from its name: a picture, a video, a sound,
// a PDF or plain text open in the preview; anything else is downloaded.
const KINDS = {
  image: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'avif', 'bmp'],
  video: ['mp4', 'm4v', 'webm', 'mov', 'ogv', 'mkv'],
  audio: ['mp3', 'm4a', 'aac', 'wav', 'ogg', 'oga', 'opus', 'flac'],
  pdf: ['pdf'],
  text: ['txt', 'md', 'log', 'csv', 'json', 'xml', 'yml', 'yaml', 'ini', 'conf', 'c', 'h', 'cpp', 'py', 'js', 'css', 'sh'],
};
const BY_EXT = new Map(Object.entries(KINDS).flatMap(([kind, exts]) => exts.map((e) => [e, kind])));

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

// 'image', 'video', 'audio', 'pdf', 'text' or 'other'.
export function fileKind(entry) {
  if (entry.is_dir) return 'folder';
  return BY_EXT.get(extensionOf(entry.name)) ?? 'other';
}

// Pictures and videos have thumbnails in the media index.
export const hasThumbnail = (entry) => ['image', 'video'].includes(fileKind(entry));

// "name (1).ext", "name (2).ext", … : the first not in taken (a Set).
export function freeName(name, taken) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 1; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
