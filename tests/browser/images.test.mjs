// The images page: the list, an image's details with its history, and removal from the UI.

export const tests = [
  {
    name: "removing an image from the UI removes it from the daemon",
    async run(ctx) {
      const { page } = ctx;
      const tag = `kestrane-test/removable:${process.pid}`;
      // An image of its own (not a second tag of the test image): a committed container.
      const id = ctx.run(`base-${process.pid}`, ["true"], { start: false });
      ctx.docker("commit", "--change", "LABEL purpose=removal", id, tag);
      ctx.docker("rm", id);
      await page.goto(ctx.baseURL + "/#/images");
      const r = page.locator("tr[data-row]", { hasText: tag });
      await r.waitFor();
      await page.locator("tr[data-row]", { hasText: ctx.image }).waitFor();
      // Its details and history first.
      await r.getByRole("link", { name: tag }).click();
      await page.locator("table.history tbody tr").first().waitFor();
      await page.locator(".card", { hasText: "purpose=removal" }).waitFor();
      await ctx.screenshot("image-details");
      await page.goBack();
      await r.waitFor();
      await ctx.screenshot("images-list");
      await r.getByRole("button", { name: "Remove…" }).click();
      const dialog = page.locator("dialog[open]");
      if (!(await dialog.textContent()).includes(`Remove image ${tag}?`)) throw new Error(`the dialog asks: ${await dialog.textContent()}`);
      await dialog.getByRole("button", { name: "Remove", exact: true }).click();
      await r.waitFor({ state: "detached", timeout: 10_000 });
      const left = ctx.docker("images", "-q", tag).trim();
      if (left) throw new Error(`the image is still there: ${left}`);
    },
  },
  {
    name: "a pull that fails shows the daemon's reason",
    async run(ctx) {
      const { page } = ctx;
      await page.goto(ctx.baseURL + "/#/images");
      await page.getByRole("button", { name: "Pull", exact: true }).click();
      // No network here: the name cannot resolve, and the stream says so.
      await page.getByLabel("Image to pull").fill("registry.invalid/nothing:1");
      await page.locator(".pull-box").getByRole("button", { name: "Pull" }).click();
      await page.locator(".pull-box .banner.error", { hasText: "Could not pull registry.invalid/nothing:1" }).waitFor({ timeout: 30_000 });
    },
  },
];
