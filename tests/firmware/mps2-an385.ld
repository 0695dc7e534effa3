/* Memory map of the mps2-an385 board (Cortex-M3): code memory at 0, data
   memory at 0x20000000. The program runs from code memory; initialised data
   is copied to data memory by the reset handler. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  DATA (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(reset_handler)

stack_top = ORIGIN(DATA) + LENGTH(DATA);

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .data :
  {
    data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    data_end = .;
  } > DATA AT > CODE
  data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    bss_end = .;
  } > DATA
}
