// Picking entries of a list as file managers do: a click picks one, a
// toggle adds or removes one, a range takes everything between the last
// picked entry and this one. rows: a ref of the list as shown; keyOf gives
// an entry's key.
import { computed, ref } from 'vue';

export function useSelection(rows, keyOf) {
  const keys = ref(new Set());
  let anchor = null;

  const isSelected = (row) => keys.value.has(keyOf(row));
  const selected = computed(() => rows.value.filter(isSelected));
  const allSelected = computed(() => rows.value.length > 0 && selected.value.length === rows.value.length);

  function set(next) {
    keys.value = next;
  }

  function click(row, { toggle = false, range = false } = {}) {
    const key = keyOf(row);
    const list = rows.value;
    if (range && anchor !== null) {
      const from = list.findIndex((r) => keyOf(r) === anchor);
      const to = list.indexOf(row);
      if (from >= 0 && to >= 0) {
        const next = toggle ? new Set(keys.value) : new Set();
        for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(keyOf(list[i]));
        set(next);
        return;
      }
    }
    anchor = key;
    if (toggle) {
      const next = new Set(keys.value);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      set(next);
    } else {
      set(new Set([key]));
    }
  }

  function toggleAll() {
    set(allSelected.value ? new Set() : new Set(rows.value.map(keyOf)));
  }

  function clear() {
    anchor = null;
    set(new Set());
  }

  function drop(key) {
    if (!keys.value.has(key)) return;
    const next = new Set(keys.value);
    next.delete(key);
    set(next);
  }

  return { selected, isSelected, allSelected, click, toggleAll, clear, drop };
}
