// What a failed request tells the user, in Chinese. The server answers in
// English ({"error": text}); this is the one place that turns its status and
// text into what the pages show. The original text stays on the error
// (err.detail) so a page can offer it as details.

// Exact server texts.
const MESSAGES = {
  'authentication required': '请先登录',
  'invalid or expired token': '登录已过期，请重新登录',
  'account disabled or session expired': '账户已停用或登录已过期，请重新登录',
  'account disabled or not found': '账户已停用或不存在',
  'administrator access required': '需要管理员权限',
  'too many requests, try again later': '请求过于频繁，请稍后再试',
  'invalid credentials': '用户名或密码错误',
  'invalid, expired, or revoked refresh token': '登录已过期，请重新登录',
  'refresh token required': '登录已过期，请重新登录',
  'registration is closed': '暂不开放注册',
  'username or email already exists': '用户名或邮箱已被使用',
  'failed to create user': '创建账户失败',
  'failed to hash password': '密码无法使用（可能过长），请换一个',
  'failed to issue tokens': '登录失败，请重试',
  'failed to reset password': '重置密码失败',
  'invalid or expired reset token': '重置链接无效或已过期，请重新申请重置密码。',
  'valid email is required': '请输入有效的邮箱地址',
  'current password is incorrect': '当前密码不正确',
  'invalid user id': '用户编号无效',
  'user not found': '用户不存在',
  'role must be admin or user': '角色只能是管理员或普通用户',
  'role or disabled is required': '请求缺少要修改的内容',
  'cannot remove the last active administrator': '不能移除最后一位启用中的管理员',
  'failed to update user': '更新用户失败',
  'failed to list users': '读取用户列表失败',
  'session not found': '会话不存在或已结束',
  'note not found': '笔记不存在或已被删除',
  'invalid note id': '笔记编号无效',
  'query parameter q is required': '请输入搜索内容',
  'note changed since it was loaded': '这篇笔记在别处已被修改',
  'invalid path': '路径无效',
  'path is required': '请指定路径',
  'file is required': '请选择文件',
  'file not found': '文件不存在',
  'invalid file name': '文件名无效',
  'invalid target path': '目标路径无效',
  'password required': '这个分享需要密码',
  'expires_at must be in the future': '到期时间必须晚于现在',
  'too many share links': '分享链接太多了，请先撤销一些不用的',
  'q is required': '请输入要搜索的名称',
  'search is not available': '暂时无法搜索',
  'search failed': '搜索失败，请重试',
  'share not found': '分享链接不存在或已失效',
  'invalid password': '密码不正确',
  'incorrect password': '密码不正确',
  'wrong password': '密码不正确',
  'backup file does not match': '上传的备份文件与登记的不一致，请重新上传',
  'too many paths': '选中的项目太多，请分几次下载',
  'too many files for one archive': '文件太多，无法打包成一个 ZIP',
  'too many archives in progress, try again later': '同时打包下载的太多，请稍后再试',
  'server error': '服务器出错',
  EOF: '请求内容为空',
};

// Texts that carry variable parts, tried in order.
const PATTERNS = [
  [/already exists/i, '已存在同名项目'],
  [/UNIQUE constraint failed/i, '已存在相同的记录'],
  [/failed on the '(\w+)' tag/, (m) => `输入内容不符合要求（${m[1]}）`],
  [/traversal/i, '路径无效'],
  [/(into|inside|below|under) itself/i, '不能把文件夹放进它自己或它的子文件夹'],
  [/(parent|destination|target) (folder |directory )?(does not exist|not found|missing)/i, '目标文件夹不存在'],
  [/destination is the source or holds it/i, '目标就是要移动的项目本身，或包含它'],
  [/top folder cannot be/i, '不能移动、复制或替换“我的文件”本身'],
  [/^invalid path\b/i, '路径无效'],
  [/^failed to /i, null], // falls through to the status text
];

export const NETWORK_TEXT = '网络连接已断开，无法连接服务器，请检查网络后重试';
export const SESSION_ENDED_TEXT = '登录已过期，请重新登录';

export function statusText(status) {
  if (status === 0) return NETWORK_TEXT;
  if (status === 400) return '请求无效';
  if (status === 401) return SESSION_ENDED_TEXT;
  if (status === 403) return '没有权限执行此操作';
  if (status === 404) return '要找的内容不存在';
  if (status === 409) return '操作与当前状态冲突，请刷新后重试';
  if (status === 413) return '文件太大，服务器拒绝接收';
  if (status === 429) return '请求过于频繁，请稍后再试';
  if (status >= 500) return `服务器出错（${status}）`;
  return `请求失败（${status}）`;
}

// The Chinese text for an answer's status and the server's own text.
export function translate(status, detail) {
  const text = typeof detail === 'string' ? detail.trim() : '';
  if (text && Object.hasOwn(MESSAGES, text)) return MESSAGES[text];
  if (text) {
    for (const [re, out] of PATTERNS) {
      const m = re.exec(text);
      if (!m) continue;
      if (out === null) break;
      return typeof out === 'function' ? out(m) : out;
    }
  }
  return statusText(status);
}

// The server text behind each message shown lately, so an error line can
// offer it. Bounded: only the newest few are kept.
const details = new Map();
const DETAILS_KEPT = 32;

export function rememberDetail(text, detail) {
  if (!text || !detail || text === detail) return;
  details.delete(text);
  details.set(text, detail);
  if (details.size > DETAILS_KEPT) details.delete(details.keys().next().value);
}

export function detailOf(text) {
  return details.get(text) ?? '';
}
