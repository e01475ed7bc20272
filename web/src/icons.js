// The icon set of the signed-in pages: 24×24 line drawings rendered as
// inline SVG so they follow the text colour.
import { h } from 'vue';

const PATHS = {
  note: ['M6 3h9l5 5v13H6z', 'M14 3v6h6', 'M9 13h8', 'M9 17h6'],
  folder: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z'],
  'folder-plus': [
    'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z',
    'M12 11v6',
    'M9 14h6',
  ],
  file: ['M6 3h8l5 5v13H6z', 'M13 3v6h6'],
  upload: ['M12 16V4', 'M7 9l5-5 5 5', 'M4 16v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3'],
  download: ['M12 4v12', 'M7 11l5 5 5-5', 'M4 16v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6', 'M14 11v6'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'],
  plus: ['M12 5v14', 'M5 12h14'],
  search: ['M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z', 'M20 20l-4-4'],
  logout: ['M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3', 'M10 16l-4-4 4-4', 'M6 12h10'],
  users: [
    'M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z',
    'M2 21v-1a6 6 0 0 1 6-6h2a6 6 0 0 1 6 6v1',
    'M16 3.5a4 4 0 0 1 0 7',
    'M19 14.5a6 6 0 0 1 3 5.5v1',
  ],
  back: ['M19 12H5', 'M11 6l-6 6 6 6'],
  eye: ['M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z', 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z'],
  heading: ['M6 4v16', 'M18 4v16', 'M6 12h12'],
  bold: ['M7 4h6a4 4 0 0 1 0 8H7z', 'M7 12h7a4 4 0 0 1 0 8H7z'],
  italic: ['M10 4h8', 'M6 20h8', 'M14 4l-4 16'],
  quote: ['M5 11h4v6H4v-5c0-3 1.5-5 4-6', 'M15 11h4v6h-5v-5c0-3 1.5-5 4-6'],
  code: ['M8 7l-5 5 5 5', 'M16 7l5 5-5 5'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  image: ['M4 5h16v14H4z', 'M9 11a2 2 0 1 0 0-4 2 2 0 0 0 0 4z', 'M20 16l-5-5-9 8'],
  paperclip: ['M20 11.5l-8.2 8.2a5 5 0 0 1-7.1-7.1l8.6-8.6a3.3 3.3 0 0 1 4.7 4.7l-8.6 8.6a1.7 1.7 0 0 1-2.4-2.4l7.9-7.9'],
  chevron: ['M9 6l6 6-6 6'],
  home: ['M4 11l8-7 8 7', 'M6 9.5V20h12V9.5'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  check: ['M5 12.5l4.5 4.5L19 7.5'],
  menu: ['M4 7h16', 'M4 12h16', 'M4 17h16'],
  save: ['M5 4h11l3 3v13H5z', 'M8 4v5h8V4', 'M8 20v-6h8v6'],
  split: ['M4 5h16v14H4z', 'M12 5v14'],
  alert: ['M12 4l9 16H3z', 'M12 10v4', 'M12 17v.5'],
  user: ['M12 12a4.5 4.5 0 1 0 0-9 4.5 4.5 0 0 0 0 9z', 'M4 21v-1a7 7 0 0 1 7-7h2a7 7 0 0 1 7 7v1'],
  sun: ['M12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M12 2v2', 'M12 20v2', 'M4.9 4.9l1.4 1.4', 'M17.7 17.7l1.4 1.4', 'M2 12h2', 'M20 12h2', 'M4.9 19.1l1.4-1.4', 'M17.7 6.3l1.4-1.4'],
  moon: ['M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z'],
  contrast: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 3v18', 'M12 3a9 9 0 0 1 0 18z'],
  key: ['M14 10a4 4 0 1 0-3.5 4L9 15.5V18H6.5v2.5H4V18l6.5-6.5', 'M15.5 8.5h.01'],
  list: ['M9 6h11', 'M9 12h11', 'M9 18h11', 'M4.5 6h.01', 'M4.5 12h.01', 'M4.5 18h.01'],
  grid: ['M4 4h7v7H4z', 'M13 4h7v7h-7z', 'M4 13h7v7H4z', 'M13 13h7v7h-7z'],
  sort: ['M7 4v16', 'M3.5 16.5L7 20l3.5-3.5', 'M13 6h8', 'M13 12h6', 'M13 18h4'],
  play: ['M8 5v14l11-7z'],
  photo: ['M4 7h3l2-3h6l2 3h3v13H4z', 'M12 17a4 4 0 1 0 0-8 4 4 0 0 0 0 8z'],
  share: ['M18 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M6 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M18 22a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M8.6 13.5l6.8 4', 'M15.4 6.5l-6.8 4'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
  move: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z', 'M9 13.5h6', 'M12.5 11l2.5 2.5-2.5 2.5'],
  more: ['M5 12h.01', 'M12 12h.01', 'M19 12h.01'],
  archive: ['M4 4h16v4H4z', 'M5 8v12h14V8', 'M10 12h4'],
  lock: ['M6 11h12v10H6z', 'M8.5 11V8a3.5 3.5 0 0 1 7 0v3'],
  refresh: ['M20 11a8 8 0 0 0-14.6-4.5L4 8', 'M4 4v4h4', 'M4 13a8 8 0 0 0 14.6 4.5L20 16', 'M20 20v-4h-4'],
};

// <Icon name="folder" :size="18" />
export function Icon(props) {
  const d = PATHS[props.name] ?? PATHS.file;
  const size = props.size ?? 18;
  return h(
    'svg',
    {
      class: 'icon',
      width: size,
      height: size,
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': props.strokeWidth ?? 1.8,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    d.map((p) => h('path', { d: p })),
  );
}
Icon.props = ['name', 'size', 'strokeWidth'];

// Icon name for a file entry, from its type and extension.
export function fileIconName(entry) {
  if (entry.is_dir) return 'folder';
  const name = String(entry.name || '').toLowerCase();
  if (/\.(png|jpe?g|gif|webp|avif|svg|bmp|heic)$/.test(name)) return 'image';
  if (/\.(md|markdown|txt|pdf|docx?|rtf)$/.test(name)) return 'note';
  return 'file';
}
