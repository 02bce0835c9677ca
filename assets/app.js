'use strict';

// The administration console: one page that reads everything from the admin API on each view
// and sends the administrator's actions back. It holds no token: the session travels in the
// HttpOnly cookie set by the console login.

const USERS_PAGE = 50;
const EVENTS_PAGE = 100;
const BACKUP_REFRESH_MS = 4000;
// The service restart begins 2 s after its request; give it time to come back.
const RESTART_WAIT_MS = 6000;
const DEFAULT_RESTORE_DIR = '/var/lib/VelNorSync-Restored';
// Left in the command for the operator to replace with the running instance's data directory.
const BACKUP_FOLDER = '<数据目录>/backups/';

const ACTION_LABELS = {
  upload: '上传',
  download: '下载',
  conflict: '版本冲突',
  login: '登录',
  'key-update': '密钥更新',
  backup: '备份',
  'user-create': '新建用户',
  'user-update': '修改用户',
  'user-delete': '删除用户',
  'vault-reset': '重置保险箱密钥',
  'settings-update': '设置更新',
  'tls-import': '导入受信任证书',
  'tls-self-signed': '生成自签名证书',
  'service-restart': '重启服务',
  'revoke-sessions': '设备下线',
  'delete-bundle': '删除同步包',
};

let current = 'overview';
let status = {};
let usersOffset = 0;
let eventsOffset = 0;
let userQuery = '';

const $ = (id) => document.getElementById(id);
const sections = Array.from(document.querySelectorAll('main > section'));
const navButtons = Array.from(document.querySelectorAll('#nav button'));

// ---- Formats

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every server value goes through here before it becomes markup.
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function formatTime(seconds) {
  return seconds ? new Date(seconds * 1000).toLocaleString() : '—';
}

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  return n < 1048576 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / 1048576).toFixed(1)} MiB`;
}

function withoutTrailingSlash(url) {
  const text = String(url ?? '');
  return text.endsWith('/') ? text.slice(0, -1) : text;
}

function actionLabel(action) {
  return Object.hasOwn(ACTION_LABELS, action) ? ACTION_LABELS[action] : action;
}

// ---- Requests and notices

async function api(path, method = 'GET', body) {
  const init = {
    method,
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Velnor-Admin': '1' },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const response = await fetch(path, init);
  const answer = await response.json();
  if (!response.ok) {
    if (response.status === 401) showLogin();
    throw new Error((answer && answer.error) || `请求失败 ${response.status}`);
  }
  return answer;
}

// Counts the notices shown, so that a caller can tell whether an action reported one.
let notices = 0;

function notify(text, isError = false) {
  const notice = $('notice');
  notice.textContent = text;
  notice.classList.toggle('error', isError);
  notice.hidden = false;
  notices += 1;
}

// Runs a button or form handler: the browser's own action is cancelled and any failure becomes
// an error notice.
function action(handler) {
  return async (event) => {
    event.preventDefault();
    try {
      await handler(event);
    } catch (error) {
      notify(error.message, true);
    }
  };
}

function on(id, type, handler) {
  $(id).addEventListener(type, action(handler));
}

// After a restart the service listens anew, perhaps at another address.
function openConsoleLater(url) {
  setTimeout(() => {
    location.href = `${withoutTrailingSlash(url)}/admin`;
  }, RESTART_WAIT_MS);
}

// ---- Views

function showLogin() {
  $('nav').hidden = true;
  $('logout').hidden = true;
  $('admin-name').textContent = '';
  for (const section of sections) section.hidden = section.id !== 'login';
  $('title').textContent = '管理登录';
}

async function openView(name) {
  current = name;
  status = await api('/admin/api/status');
  $('admin-name').textContent = (status.user && status.user.name) || '';
  $('nav').hidden = false;
  $('logout').hidden = false;
  for (const section of sections) section.hidden = section.id !== name;
  for (const button of navButtons) {
    const active = button.dataset.view === name;
    button.classList.toggle('active', active);
    if (active) $('title').textContent = button.textContent;
  }
  await VIEWS[name]();
}

const VIEWS = {
  overview: fillOverview,
  users: loadUsers,
  events: loadEvents,
  backups: loadBackups,
  settings: fillSettings,
};

function config() {
  return status.config || {};
}

function fillOverview() {
  const cards = [
    ['用户', status.users],
    ['同步包', status.bundles],
    ['已用空间', formatSize(status.bytes)],
    ['服务状态', '运行中'],
  ];
  $('stats').innerHTML = cards
    .map(([label, value]) => `<div class="card stat"><span class="muted">${esc(label)}</span><strong>${esc(value)}</strong></div>`)
    .join('');
  $('api-address').textContent = `${withoutTrailingSlash(config().public_url)}/api/v1`;
}

// ---- Users

async function loadUsers() {
  const answer = await api(`/admin/api/users?offset=${usersOffset}&q=${encodeURIComponent(userQuery)}`);
  const users = answer.users || [];
  $('user-rows').innerHTML = users.length
    ? users.map(userRow).join('')
    : '<tr><td class="empty" colspan="4">暂无用户</td></tr>';
  $('users-prev').disabled = usersOffset === 0;
  $('users-next').disabled = users.length < USERS_PAGE;
}

function userRow(user) {
  const active = user.status === 'active';
  const admin = user.role === 'admin';
  // Both may be cut short in a narrow table: their titles hold the whole text.
  const address = user.email ? esc(user.email) : '未填写邮箱';
  return `<tr data-id="${esc(user.id)}" data-name="${esc(user.name)}" data-status="${esc(user.status)}" data-role="${esc(user.role)}">
<td><strong title="${esc(user.name)}">${esc(user.name)}</strong><br><small class="muted" title="${address}">${address}</small></td>
<td><span class="pill">${admin ? '管理员' : '普通用户'}</span> <span class="pill${user.status === 'locked' ? ' locked' : ''}">${active ? '启用' : '停用'}</span></td>
<td class="short">${formatSize(user.bytes)}<br><small class="muted">密钥版本 ${esc(user.key_generation)}</small></td>
<td class="actions"><div class="buttons"><button type="button" class="subtle" data-action="devices">设备</button><button type="button" class="subtle" data-action="status">${active ? '停用' : '启用'}</button><button type="button" class="subtle" data-action="password">改密</button><button type="button" class="danger" data-action="vault">重置保险箱</button><button type="button" class="subtle" data-action="role">${admin ? '降为用户' : '设为管理员'}</button><button type="button" class="danger" data-action="delete">删除</button></div></td>
</tr>`;
}

const USER_ACTIONS = {
  async devices(user) {
    const answer = await api(`${userPath(user)}/devices`);
    $('devices-title').textContent = `${user.name} 的设备`;
    $('device-list').innerHTML = (answer.devices || [])
      .map((device) => `<p>${device.device_name ? esc(device.device_name) : '未知设备'} · ${esc(device.client_kind)}<br><small class="muted">最近活动 ${formatTime(device.last_seen)}</small></p>`)
      .join('');
    $('devices').dataset.id = user.id;
    $('devices').hidden = false;
    // The card sits below a table of up to 50 rows, out of sight without this.
    reveal($('devices'));
  },

  async status(user) {
    const word = user.status === 'active' ? '停用' : '启用';
    if (!confirm(`${word} ${user.name}？`)) return;
    await api(userPath(user), 'PATCH', { status: user.status === 'active' ? 'locked' : 'active' });
    await userUpdated();
  },

  async role(user) {
    if (!confirm(`调整 ${user.name} 的管理权限？`)) return;
    await api(userPath(user), 'PATCH', { role: user.role === 'admin' ? 'user' : 'admin' });
    await userUpdated();
  },

  async password(user) {
    const password = await askPassword(user.name);
    if (password === null) return;
    await api(userPath(user), 'PATCH', { password });
    await userUpdated();
  },

  async vault(user) {
    const typed = prompt(`这会删除 ${user.name} 的旧保险箱密钥与全部同步密文，并下线所有设备，无法撤销。请输入用户名「${user.name}」确认：`);
    if (typed !== user.name) return;
    const answer = await api(`${userPath(user)}/reset-vault`, 'POST', { confirm_name: typed });
    notify(`保险箱已重置，删除 ${answer.removed_bundles} 个同步包；用户需重新登录并建立新密钥。`);
    await loadUsers();
  },

  async delete(user) {
    const typed = prompt(`将删除账号及其全部云端密文，无法撤销。请输入用户名「${user.name}」确认：`);
    if (typed !== user.name) return;
    await api(userPath(user), 'DELETE', { confirm_name: typed });
    await userUpdated();
  },
};

// Scrolls `element` into sight, no further than needed and clear of the notice pinned at the
// top of the window; without the glide when the reader asks for less motion.
function reveal(element) {
  const still = matchMedia('(prefers-reduced-motion: reduce)').matches;
  const notice = $('notice');
  element.style.scrollMarginTop = notice.hidden ? '' : `${notice.offsetHeight + 12}px`;
  element.scrollIntoView({ block: 'nearest', behavior: still ? 'auto' : 'smooth' });
}

// The row of the user `id` in the table as it stands now, or undefined.
function rowOf(id) {
  return Array.from($('user-rows').rows).find((tr) => tr.dataset.id === id);
}

function userPath(user) {
  return `/admin/api/users/${encodeURIComponent(user.id)}`;
}

async function userUpdated() {
  notify('用户信息已更新');
  await loadUsers();
}

// The dialog yields the typed password when closed with "确认修改", otherwise null.
function askPassword(name) {
  const dialog = $('password-dialog');
  const form = $('password-form');
  form.reset();
  dialog.returnValue = '';
  $('password-title').textContent = `重置 ${name} 的密码`;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const password = dialog.returnValue === 'confirm' ? form.elements.password.value : null;
      form.reset();
      resolve(password);
    }, { once: true });
    dialog.showModal();
  });
}

// ---- Sync records

async function loadEvents() {
  const answer = await api(`/admin/api/events?offset=${eventsOffset}`);
  const events = answer.events || [];
  $('event-rows').innerHTML = events.length
    ? events.map(eventRow).join('')
    : '<tr><td class="empty" colspan="6">还没有同步记录</td></tr>';
  $('events-prev').disabled = eventsOffset === 0;
  $('events-next').disabled = events.length < EVENTS_PAGE;
}

function eventRow(event) {
  const device = event.device_name || (event.device_id ? event.device_id.slice(0, 8) : '—');
  const user = event.user_id ? event.user_id.slice(0, 8) : '—';
  // The device and the account's ID hold together on the line under the name.
  return `<tr>
<td>${formatTime(event.at)}</td>
<td><strong>${event.user_name ? esc(event.user_name) : '系统'}</strong><br><small class="muted">${esc(device)}&nbsp;·&nbsp;ID&nbsp;${esc(user)}</small></td>
<td>${event.source_ip ? esc(event.source_ip) : '历史记录未保存'}</td>
<td>${esc(actionLabel(event.action))}<br><small class="muted">${esc(event.namespace)}</small></td>
<td><span class="pill${event.status >= 400 ? ' locked' : ''}">${esc(event.status)}</span></td>
<td class="short">${event.generation ? esc(event.generation) : '—'} / ${formatSize(event.bytes)}</td>
</tr>`;
}

// ---- Backups

async function loadBackups() {
  const answer = await api('/admin/api/backups');
  const state = answer.state || {};
  const backups = answer.backups || [];
  if (state.running === true) {
    $('backup-state').textContent = '正在备份…';
  } else if (state.success === false) {
    $('backup-state').textContent = '最近备份失败，请查看日志';
  } else {
    $('backup-state').textContent = `每 ${config().backup_hours} 小时 · 保留 ${config().backup_days} 天`;
  }
  $('backup-now').disabled = state.running === true;
  $('backup-rows').innerHTML = backups.length
    ? backups.map((b) => `<tr><td>${esc(b.name)}</td><td>${formatTime(b.created)}</td><td class="short">${formatSize(b.bytes)}</td></tr>`).join('')
    : '<tr><td class="empty" colspan="3">尚无完整备份</td></tr>';

  // The list comes newest first, so without an earlier choice the newest backup is chosen.
  const select = $('restore-file');
  const previous = select.value;
  select.innerHTML = backups
    .map((b) => `<option value="${esc(b.name)}">${esc(b.name)} · ${formatTime(b.created)} · ${formatSize(b.bytes)}</option>`)
    .join('');
  if (backups.some((b) => b.name === previous)) select.value = previous;
  showRestoreCommand();
}

function restoreCommand() {
  const file = $('restore-file').value;
  if (!file) return null;
  const folder = $('restore-dir').value.trim() || DEFAULT_RESTORE_DIR;
  return `velnor-sync-server --data-dir "${folder}" restore "${BACKUP_FOLDER}${file}"`;
}

function showRestoreCommand() {
  const command = restoreCommand();
  $('restore-command').textContent = command === null ? '暂无完整备份可选' : command;
  $('restore-copy').disabled = command === null;
}

async function copyRestoreCommand() {
  const command = restoreCommand();
  if (command === null) return;
  if (!navigator.clipboard || !navigator.clipboard.writeText) {
    throw new Error('当前浏览器不支持复制，请手动复制下方命令');
  }
  await navigator.clipboard.writeText(command);
  notify('已复制所选备份的恢复命令；请在新的数据目录执行。');
}

let backupsLoading = false;

// Keeps the status line current while the backups view is in front; a failed reload is
// dropped silently (the next one tries again).
function refreshBackups() {
  if (current !== 'backups' || $('backups').hidden || document.visibilityState !== 'visible') return;
  if (backupsLoading) return;
  backupsLoading = true;
  loadBackups().catch(() => {}).finally(() => { backupsLoading = false; });
}

// ---- Settings

function fillSettings() {
  const form = $('settings-form');
  const values = config();
  for (const [key, value] of Object.entries(values)) {
    const field = form.elements.namedItem(key);
    if (!(field instanceof HTMLInputElement)) continue;
    if (field.type === 'checkbox') field.checked = value === true;
    else field.value = value ?? '';
  }
  $('database-line').textContent =
    `数据库：${values.database === 'sqlite' ? 'SQLite（内置）' : 'PostgreSQL'} · 监听 ${values.listen ?? ''}`;
  $('tls-line').textContent = values.tls_configured === true
    ? '已导入 TLS 证书；重启后以 HTTPS 提供服务。'
    : '未配置 TLS；服务当前使用 HTTP。';
}

async function saveSettings() {
  const body = {};
  for (const field of $('settings-form').elements) {
    if (!field.name) continue;
    if (field.type === 'checkbox') body[field.name] = field.checked;
    else if (field.type === 'number') body[field.name] = Number(field.value);
    else body[field.name] = field.value.trim();
  }
  body.restart = body.listen !== config().listen || body.public_url !== config().public_url;
  const answer = await api('/admin/api/settings', 'PUT', body);
  if (answer.restart_scheduled === true) {
    notify('设置已保存，服务正在重启并打开新地址…');
    openConsoleLater(body.public_url);
  } else {
    notify('设置已保存并生效');
    status = await api('/admin/api/status');
  }
}

// The file's bytes in standard Base64: the part of its data URL after the first comma.
function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      const comma = url.indexOf(',');
      resolve(comma < 0 ? '' : url.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error('读取证书文件失败'));
    reader.readAsDataURL(file);
  });
}

async function importCertificate() {
  const form = $('tls-form');
  const certificate = form.elements.certificate.files[0];
  const key = form.elements.private_key.files[0];
  if (!certificate || !key) throw new Error('请选择证书和私钥文件');
  const [certificateText, keyText] = await Promise.all([readBase64(certificate), readBase64(key)]);
  const answer = await api('/admin/api/tls', 'POST', { certificate: certificateText, private_key: keyText });
  form.reset();
  notify('受信任证书已导入，服务正在切换到 HTTPS…');
  openConsoleLater(answer.public_url);
}

async function selfSigned() {
  if (!confirm('生成自签名证书仅适合局域网测试；标准浏览器会提示未受信任。继续吗？')) return;
  const answer = await api('/admin/api/tls/self-signed', 'POST', {});
  notify('自签名证书已生成，服务正在切换到 HTTPS…');
  openConsoleLater(answer.public_url);
}

async function restart() {
  if (!confirm('确认重启同步服务？同步请求会短暂中断。')) return;
  await api('/admin/api/service/restart', 'POST', {});
  notify('已安排重启，正在打开服务地址…');
  openConsoleLater(config().public_url);
}

// ---- Wiring

on('login-form', 'submit', async () => {
  const form = $('login-form');
  await api('/admin/api/login', 'POST', {
    identifier: form.elements.identifier.value,
    password: form.elements.password.value,
  });
  form.reset();
  $('notice').hidden = true;
  await openView('overview');
});

on('logout', 'click', async () => {
  await api('/api/v1/auth/logout', 'POST', {});
  showLogin();
});

for (const button of navButtons) {
  button.addEventListener('click', action(() => openView(button.dataset.view)));
}

on('search-form', 'submit', async () => {
  userQuery = $('search-form').elements.q.value;
  usersOffset = 0;
  await loadUsers();
});

on('create-toggle', 'click', () => {
  $('create-form').hidden = !$('create-form').hidden;
});

on('create-form', 'submit', async () => {
  const form = $('create-form');
  const { name, email, password, role } = form.elements;
  await api('/admin/api/users', 'POST', {
    name: name.value,
    email: email.value,
    password: password.value,
    role: role.value,
  });
  form.reset();
  form.hidden = true;
  notify('用户已创建');
  await loadUsers();
});

$('user-rows').addEventListener('click', async (event) => {
  const button = event.target.closest('button[data-action]');
  if (!button) return;
  const { id, name, status: userStatus, role } = button.closest('tr').dataset;
  const user = { id, name, status: userStatus, role };
  const before = notices;
  await action(() => USER_ACTIONS[button.dataset.action](user))(event);
  // The outcome shows in the notice; the row, redrawn by now, stays in sight below it.
  const row = rowOf(id);
  if (notices !== before && row) reveal(row);
});

on('revoke', 'click', async () => {
  if (!confirm('确认下线全部设备？')) return;
  const { id } = $('devices').dataset;
  await api(`/admin/api/users/${encodeURIComponent(id)}/revoke`, 'POST', {});
  notify('全部设备已下线');
  $('devices').hidden = true;
  // Back to the user's row, unless a search or page change has taken it out of the table.
  const row = rowOf(id);
  if (row) reveal(row);
});

// "取消" is a plain button, not a submit button, so that Enter in the field submits through
// "确认修改"; closing this way skips validation and yields no password.
$('password-cancel').addEventListener('click', () => $('password-dialog').close());

on('users-prev', 'click', async () => {
  usersOffset = Math.max(0, usersOffset - USERS_PAGE);
  await loadUsers();
});

on('users-next', 'click', async () => {
  usersOffset += USERS_PAGE;
  await loadUsers();
});

on('events-refresh', 'click', loadEvents);

on('events-prev', 'click', async () => {
  eventsOffset = Math.max(0, eventsOffset - EVENTS_PAGE);
  await loadEvents();
});

on('events-next', 'click', async () => {
  eventsOffset += EVENTS_PAGE;
  await loadEvents();
});

on('backup-now', 'click', async () => {
  await api('/admin/api/backups', 'POST', {});
  notify('备份已启动');
  await loadBackups();
});

$('restore-file').addEventListener('change', showRestoreCommand);
$('restore-dir').addEventListener('input', showRestoreCommand);
on('restore-copy', 'click', copyRestoreCommand);

on('settings-form', 'submit', saveSettings);
on('tls-form', 'submit', importCertificate);
on('self-signed', 'click', selfSigned);
on('restart', 'click', restart);

setInterval(refreshBackups, BACKUP_REFRESH_MS);

// A table's frame is `clipped` while columns lie past the right edge of its scrolling box.
for (const wrap of document.querySelectorAll('.table-wrap')) {
  const frame = wrap.parentElement;
  const shade = () => {
    frame.classList.toggle('clipped', wrap.scrollLeft + wrap.clientWidth < wrap.scrollWidth - 1);
  };
  wrap.addEventListener('scroll', shade, { passive: true });
  // Rows come and go and the window changes: both change the table's width or its box's.
  const watch = new ResizeObserver(shade);
  watch.observe(wrap);
  watch.observe(wrap.querySelector('table'));
}

// Without a valid session the status request answers 401: the login view, without a notice.
openView('overview').catch(() => {
  $('notice').hidden = true;
  showLogin();
});
