'use strict';

const form = document.getElementById('setup-form');
const notice = document.getElementById('notice');
const submit = document.getElementById('submit');
const pg = document.getElementById('pg');

function show(text, isError) {
  notice.textContent = text;
  notice.classList.toggle('error', isError);
  notice.hidden = false;
}

form.elements.database.addEventListener('change', () => {
  pg.hidden = form.elements.database.value !== 'postgres';
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const values = Object.fromEntries(new FormData(form));
  const body = {
    token: values.token,
    name: values.name,
    password: values.password,
    config: {
      database: values.database,
      database_url: values.database_url,
      listen: values.listen,
      public_url: values.public_url,
      backup_hours: Number(values.backup_hours),
      backup_days: Number(values.backup_days),
    },
  };
  submit.disabled = true;
  try {
    const response = await fetch('/setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(answer.error);
    show('配置成功，正在打开管理后台…', false);
    setTimeout(() => { location.href = answer.url + '/admin'; }, 1800);
  } catch (error) {
    show(error.message, true);
    submit.disabled = false;
  }
});

// The token arrives in the fragment, which never reaches the server; take it out of the address
// at once so that it stays out of the address bar and the history. This comes after the handlers,
// so that nothing here can leave the form to the browser's own submission. A fragment that does
// not decode is dropped all the same, and the token is then typed.
try {
  form.elements.token.value = decodeURIComponent(location.hash.replace(/^#/, ''));
} catch {
  form.elements.token.value = '';
}
history.replaceState(null, '', location.pathname);
