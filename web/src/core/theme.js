// Light or dark colours: the system's setting unless the user picked one,
// which is kept in this browser. The choice is applied as data-theme on
// <html>; base.css holds both palettes.
import { ref } from 'vue';

const KEY = 'orventa.theme';
const CHOICES = ['system', 'light', 'dark'];

function stored() {
  try {
    const v = localStorage.getItem(KEY);
    return CHOICES.includes(v) ? v : 'system';
  } catch {
    return 'system';
  }
}

export const theme = ref(stored());

function apply() {
  const root = document.documentElement;
  if (theme.value === 'system') delete root.dataset.theme;
  else root.dataset.theme = theme.value;
}

export function setTheme(choice) {
  theme.value = CHOICES.includes(choice) ? choice : 'system';
  try {
    if (theme.value === 'system') localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, theme.value);
  } catch {
    // kept for this visit only
  }
  apply();
}

// system → light → dark → system.
export function nextTheme() {
  setTheme(CHOICES[(CHOICES.indexOf(theme.value) + 1) % CHOICES.length]);
}

export const THEME_LABELS = { system: '跟随系统', light: '浅色', dark: '深色' };

apply();
