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
  {
    name: "pull progress is drawn per layer as the lines arrive, and prune asks first",
    async run(ctx) {
      const { page } = ctx;
      await page.goto(ctx.baseURL + "/#/images");
      await page.locator(".page[data-loaded]").waitFor();
      // The daemon's pull stream, as it words it, fed to the view that draws it.
      const lines = await page.evaluate(async () => {
        const { progressView } = await import("/images.js");
        const v = progressView();
        document.body.append(v.el);
        for (const m of [
          { status: "Pulling from library/app", id: "1" },
          { status: "Pulling fs layer", id: "aaa" },
          { status: "Pulling fs layer", id: "bbb" },
          { status: "Downloading", id: "aaa", progressDetail: { current: 1000000, total: 2000000 } },
          { status: "Download complete", id: "bbb" },
          { status: "Digest: sha256:0123" },
        ]) v.add(m);
        return [...v.el.children].map((d) => d.textContent);
      });
      const want = ["1Pulling from library/app", "aaaDownloading 1.0 MB / 2.0 MB", "bbbDownload complete", "Digest: sha256:0123"];
      if (JSON.stringify(lines) !== JSON.stringify(want)) throw new Error(`progress lines: ${JSON.stringify(lines)}`);

      await page.getByRole("button", { name: "Prune…" }).click();
      await page.locator("dialog[open]", { hasText: "Remove unused images?" }).waitFor();
      await page.keyboard.press("Enter");
      await page.locator(".toast", { hasText: /Removed \d+ images, reclaimed/ }).waitFor();
      // The test image has no container, but only dangling images go without the option.
      if (!ctx.docker("images", "-q", ctx.image).trim()) throw new Error("prune removed the tagged test image");
    },
  },
];
