// A promise-based confirmation dialog, rendered once by <ConfirmHost>.
import { reactive } from 'vue';

export const confirmState = reactive({
  open: false,
  title: '',
  message: '',
  confirmText: '确定',
  cancelText: '取消',
  danger: false,
  resolve: null,
});

export function confirmAction({ title = '请确认', message = '', confirmText = '确定', cancelText = '取消', danger = false } = {}) {
  if (confirmState.resolve) confirmState.resolve(false);
  return new Promise((resolve) => {
    Object.assign(confirmState, { open: true, title, message, confirmText, cancelText, danger, resolve });
  });
}

export function settleConfirm(answer) {
  const resolve = confirmState.resolve;
  confirmState.open = false;
  confirmState.resolve = null;
  if (resolve) resolve(answer);
}
